/*
 * Turns an address text into a connected socket: the text is split, the host resolved, the
 * addresses dialed. When two address families are present, each is dialed by its own coroutine,
 * and both report to a channel when they end. dialParallel takes the first success and stops the
 * other family, but returns only after both have reported, since they work on its locals. One
 * deadline, fixed at the start, runs through every step. Failures travel as text in the result,
 * where an empty error means success.
 */
#include "shared/connect.hpp"

#include <memory>
#include <vector>

#include "shared/error_text.hpp"
#include "shared/lookup.hpp"
#include "shared/numbers.hpp"
#include "shared/sockets.hpp"

namespace tunnel {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr auto familyHeadStart = std::chrono::milliseconds(300);
constexpr auto minimumAttemptTime = std::chrono::seconds(2);

// One address family's addresses, tried one after another.
struct FamilyDial {
    std::vector<Endpoint> endpoints;
    Socket socket;
    asio::steady_timer timer;
    // Set from outside once the other family has won; dialSerial checks it before each new
    // address.
    bool stopped = false;
    bool connected = false;
    // May be filled even when connected is true, because an earlier address failed; test connected
    // first.
    std::string firstError;
};

using DoneChannel = asio::experimental::channel<void(std::error_code, int)>;

// Each address gets the time left divided by the addresses left, but at
// least two seconds (or all that is left, if less).
Deadline attemptDeadline(Deadline deadline, std::size_t addressesLeft)
{
    if (!deadline) return std::nullopt;
    const auto now = Clock::now();
    const auto remaining = *deadline - now;
    auto share = remaining / static_cast<long>(addressesLeft);
    // With 12 s left, 3 addresses get 4 s each; for 8 addresses the share of 1.5 s is raised to 2
    // s. With 1.5 s left in all, the attempt gets just that.
    if (share < minimumAttemptTime) share = remaining < minimumAttemptTime ? remaining : minimumAttemptTime;
    return now + share;
}

// Closes the socket when the attempt's time is up. The flag lets a late
// timer completion know that the attempt is over and the socket not its own.
void armAttemptTimer(FamilyDial& dial, Clock::time_point deadline, const std::shared_ptr<bool>& armed)
{
    dial.timer.expires_at(deadline);
    // The handler owns a share of the flag because it may run after connectOne has returned; dial
    // is touched only while the flag is still true.
    dial.timer.async_wait([armed, &dial](std::error_code ec) {
        if (ec || !*armed) return;
        *armed = false;
        closeQuietly(dial.socket);
    });
}

Task<std::string> connectOne(FamilyDial& dial, const Endpoint& endpoint, Deadline deadline)
{
    std::error_code ec;
    // Each attempt opens the socket anew, since addresses may need it after a failure closed it.
    dial.socket.open(endpoint.protocol(), ec);
    if (ec) co_return "dial tcp " + endpointText(endpoint) + ": socket: " + systemText(ec);
    std::shared_ptr<bool> armed;
    if (deadline) {
        armed = std::make_shared<bool>(true);
        armAttemptTimer(dial, *deadline, armed);
    }
    std::tie(ec) = co_await dial.socket.async_connect(endpoint, useTuple);
    // The timer's handler clears the flag when it closes the socket, so a cleared flag means a
    // timeout even if the connect had just succeeded.
    const bool timedOut = armed && !*armed;
    if (armed) {
        *armed = false;
        // Cancelling does not recall a handler that is already queued. The flag, cleared first,
        // turns such a handler into a no-op, so it cannot close the socket under the next attempt.
        dial.timer.cancel();
    }
    if (timedOut && !dial.stopped) co_return dialTimeoutText(endpoint);
    if (ec) {
        // The next attempt opens this same socket, and opening one that is still open fails.
        closeQuietly(dial.socket);
        co_return connectErrorText(endpoint, ec);
    }
    co_return std::string{};
}

Task<void> dialSerial(FamilyDial& dial, Deadline deadline)
{
    for (std::size_t i = 0; i < dial.endpoints.size() && !dial.stopped; ++i) {
        const Endpoint& endpoint = dial.endpoints[i];
        std::string error;
        // Once the time is used up, the addresses left over are not dialed; each counts as timed
        // out.
        if (deadline && Clock::now() >= *deadline)
            error = dialTimeoutText(endpoint);
        else
            error = co_await connectOne(dial, endpoint, attemptDeadline(deadline, dial.endpoints.size() - i));
        if (error.empty()) {
            dial.connected = true;
            co_return;
        }
        // Only the first failure is kept: if one address refuses and the next times out, the
        // refusal is reported.
        if (dial.firstError.empty()) dial.firstError = std::move(error);
    }
}

Task<void> dialPrimary(FamilyDial& dial, Deadline deadline, DoneChannel& done)
{
    co_await dialSerial(dial, deadline);
    // The channel has room for both reports, so this succeeds even when nobody is receiving yet.
    // The number tells which family ended.
    done.try_send(std::error_code{}, 0);
}

Task<void> dialFallback(FamilyDial& dial, Deadline deadline, asio::steady_timer& headStart, DoneChannel& done)
{
    headStart.expires_after(familyHeadStart);
    co_await headStart.async_wait(useTuple);  // cut short when the first family fails
    // The wait also ends early when the first family has won, and its result looks the same as
    // after a failure; the flag tells the two apart.
    if (!dial.stopped) co_await dialSerial(dial, deadline);
    done.try_send(std::error_code{}, 1);
}

void stopDial(FamilyDial& dial)
{
    // Closing the socket ends a pending connect with an error; the flag then keeps dialSerial from
    // going on to the next address.
    dial.stopped = true;
    closeQuietly(dial.socket);
    dial.timer.cancel();
}

// Runs both families; the first connection wins and any later one is
// closed. When all fail, the first family's error is the one reported.
Task<Dialed> dialParallel(std::vector<Endpoint> primary, std::vector<Endpoint> fallback, Deadline deadline)
{
    auto ex = co_await asio::this_coro::executor;
    FamilyDial first{std::move(primary), Socket(ex), asio::steady_timer(ex), false, false, {}};
    if (fallback.empty()) {
        co_await dialSerial(first, deadline);
        co_return Dialed{std::move(first.socket), first.connected ? std::string{} : first.firstError};
    }
    FamilyDial second{std::move(fallback), Socket(ex), asio::steady_timer(ex), false, false, {}};
    asio::steady_timer headStart(ex);
    DoneChannel done(ex, 2);
    asio::co_spawn(ex, dialPrimary(first, deadline, done), asio::detached);
    asio::co_spawn(ex, dialFallback(second, deadline, headStart, done), asio::detached);

    FamilyDial* winner = nullptr;
    // Both reports are awaited even when the first one brings a winner: the coroutines hold
    // references to this frame's locals, which must outlive them.
    for (int finished = 0; finished < 2; ++finished) {
        auto [ec, which] = co_await done.async_receive(useTuple);
        FamilyDial& dial = which == 0 ? first : second;
        FamilyDial& other = which == 0 ? second : first;
        if (dial.connected && !winner) {
            winner = &dial;
            stopDial(other);
            headStart.cancel();
        } else if (dial.connected) {
            closeQuietly(dial.socket);
        } else if (which == 0) {
            // The first family has failed, so the second need not sit out its head start. If it is
            // already dialing, this changes nothing.
            headStart.cancel();
        }
    }
    if (winner) co_return Dialed{std::move(winner->socket), {}};
    co_return Dialed{Socket(ex), first.firstError.empty() ? second.firstError : first.firstError};
}

// The system resolver reads a numeric port the way strtoul does and keeps
// its low 16 bits: "99999" would reach port 34463 and "-1" port 65535, a
// service nobody named. Such a text fails instead.
bool portWouldWrap(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && std::string_view(" \t\n\v\f\r").find(text[i]) != std::string_view::npos) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // A text that is empty, or just blanks and a sign, is not judged here but left to the lookup.
    if (i == text.size()) return false;
    unsigned long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;  // a service name
        // The value stops growing once it passes 65535, so a long run of digits cannot overflow
        // it. For "99999" it goes 9, 99, 999, 9999, 99999; a sixth digit would only be checked for
        // being one.
        if (value <= 65535) value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    return negative || value > 65535;
}

struct Resolved {
    std::vector<Endpoint> endpoints;
    std::string error;
};

Task<Resolved> resolve(const std::string& host, const std::string& port, Deadline deadline)
{
    Resolved out;
    if (portWouldWrap(port)) {
        out.error = "dial tcp: address " + port + ": invalid port";
        co_return out;
    }
    std::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    // A numeric host with a numeric port needs no lookup. A failed make_address is no error, it
    // only means that the host is a name; a service name as port goes to the lookup too.
    if (auto number = parsePort(port); !ec && number) {
        out.endpoints.emplace_back(address, *number);
        co_return out;
    }
    LookupResult found = co_await lookupHost(host, port, deadline);
    if (found.ec == asio::error::timed_out) {
        out.error = lookupTimeoutText(host);
    } else if (found.ec) {
        out.error = lookupErrorText(host, found.ec);
    } else {
        out.endpoints = std::move(found.endpoints);
    }
    co_return out;
}

// The first address's family goes first; the other one races it.
Task<Dialed> dialResolved(std::vector<Endpoint> endpoints, Deadline deadline)
{
    auto ex = co_await asio::this_coro::executor;
    if (endpoints.empty()) co_return Dialed{Socket(ex), "dial tcp: no address"};
    std::vector<Endpoint> primary, fallback;
    const auto firstFamily = endpoints.front().protocol();
    // The resolver's order is kept within each family: v6 A, v4 B, v6 C gives A, C as primary and
    // B as fallback.
    for (auto& endpoint : endpoints) (endpoint.protocol() == firstFamily ? primary : fallback).push_back(endpoint);
    Dialed dialed = co_await dialParallel(std::move(primary), std::move(fallback), deadline);
    if (dialed.error.empty()) setConnectionOptions(dialed.socket);
    co_return dialed;
}

}  // namespace

std::optional<unsigned short> parsePort(std::string_view text)
{
    auto value = parseDecimal(text, 65535);
    if (!value) return std::nullopt;
    return static_cast<unsigned short>(*value);
}

HostPort splitHostPort(std::string_view address)
{
    HostPort out;
    const auto fail = [&](const char* why) {
        out.error = why;
        return out;
    };
    const auto colon = address.rfind(':');
    // This also catches the empty address, for which front() below would be undefined.
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host;
    std::size_t noOpen = 0, noClose = 0;  // no '[' resp. ']' from here on
    if (address.front() == '[') {
        // The first ']' must come just before the last ':'.
        const auto close = address.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        // "[::1]" has its last colon inside the brackets and lacks a port; "[::1]:80:90" has a
        // colon right after the bracket but a later one too, so it has too many.
        if (close + 1 != colon)
            return fail(close + 1 < address.size() && address[close + 1] == ':' ? "too many colons in address"
                                                                                : "missing port in address");
        host = address.substr(1, close - 1);
        // The searches below start past the brackets already accepted. For "[::1]:3000" the host
        // is "::1", '[' is sought from index 1 and ']' from index 5.
        noOpen = 1, noClose = close + 1;
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    }
    if (address.find('[', noOpen) != std::string_view::npos) return fail("unexpected '[' in address");
    if (address.find(']', noClose) != std::string_view::npos) return fail("unexpected ']' in address");
    // Filled in only after every check, so a failed split leaves host and port empty.
    out.host = host;
    out.port = address.substr(colon + 1);
    return out;
}

Task<Dialed> connectTo(std::string address, std::optional<Clock::duration> limit)
{
    auto ex = co_await asio::this_coro::executor;
    const HostPort target = splitHostPort(address);
    if (!target.error.empty()) co_return Dialed{Socket(ex), "dial tcp: address " + address + ": " + target.error};
    Deadline deadline;
    // Fixed before the lookup, so a slow lookup leaves less time for dialing.
    if (limit) deadline = Clock::now() + *limit;

    Resolved resolved = co_await resolve(target.host, target.port, deadline);
    if (!resolved.error.empty()) co_return Dialed{Socket(ex), std::move(resolved.error)};

    co_return co_await dialResolved(std::move(resolved.endpoints), deadline);
}

Task<Dialed> connectEndpoints(std::vector<Endpoint> endpoints, std::optional<Clock::duration> limit)
{
    Deadline deadline;
    if (limit) deadline = Clock::now() + *limit;
    co_return co_await dialResolved(std::move(endpoints), deadline);
}

}  // namespace tunnel
