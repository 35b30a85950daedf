/*
 * Each call takes the same path: it counts itself on the link, builds a JSON body, awaits postJson
 * and turns the reply into a small typed result. The body builders and reply readers are plain
 * functions without state, so only the calls at the end suspend. A failed or unreadable reply
 * becomes an empty optional, false or a Created value, which leaves the decision to the caller.
 */
#include "gateway/fleet/etcd_calls.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "gateway/fleet/base64.hpp"

namespace tunnel {

namespace {

using Json = nlohmann::json;

constexpr int httpOk = 200;

// The answer's JSON when etcd answered 200 with an object; a discarded
// value otherwise. Parsed without exceptions: the body comes off the
// network.
Json okJson(const EtcdReply& reply)
{
    if (!reply.answered || reply.status != httpOk) return Json(Json::value_t::discarded);
    // A streamed answer (the lease's keep-alive) is one object per line.
    Json parsed = Json::parse(reply.body.substr(0, reply.body.find('\n')), nullptr, false);
    // Malformed text parses to a discarded value, which is no object either, so the readers have
    // one failure form to test for.
    if (!parsed.is_object()) return Json(Json::value_t::discarded);
    return parsed;
}

// Points into `object`, so the result lives no longer than that does. Null for a value that is not
// an object, which lets callers pass a discarded answer without testing it first.
const Json* field(const Json& object, const char* name)
{
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// etcd writes 64-bit numbers as strings; an absent one is zero.
std::optional<std::int64_t> int64Field(const Json& object, const char* name)
{
    const Json* value = field(object, name);
    if (!value) return 0;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (!value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole string must be the number: "12x" stops at the x and is refused, as is a value
    // beyond 64 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

std::optional<std::string> bytesField(const Json& object, const char* name)
{
    const Json* value = field(object, name);
    // An absent field reads as empty bytes, since etcd's JSON leaves empty values out; only a
    // wrong type or bad base64 gives nothing.
    if (!value) return std::string();
    if (!value->is_string()) return std::nullopt;
    return base64Decode(value->get_ref<const std::string&>());
}

std::string grantBody(std::int64_t ttlSeconds) { return Json{{"TTL", std::to_string(ttlSeconds)}}.dump(); }

std::string leaseBody(std::int64_t lease) { return Json{{"ID", std::to_string(lease)}}.dump(); }

// A create revision of 0 is etcd's mark of a key that does not exist. Test and put share one
// transaction, so no other writer can come between them. The failure branch reads the key, which
// gives createdOrNot the present holder's value to compare.
std::string createBody(const std::string& key, const std::string& value, std::int64_t lease)
{
    const std::string k = base64Encode(key);
    Json body;
    body["compare"] = Json::array({{{"key", k}, {"result", "EQUAL"}, {"target", "CREATE"}, {"create_revision", "0"}}});
    body["success"] = Json::array(
        {{{"request_put", {{"key", k}, {"value", base64Encode(value)}, {"lease", std::to_string(lease)}}}}});
    body["failure"] = Json::array({{{"request_range", {{"key", k}}}}});
    return body.dump();
}

std::string putBody(const std::string& key, const std::string& value, std::int64_t lease)
{
    return Json{{"key", base64Encode(key)}, {"value", base64Encode(value)}, {"lease", std::to_string(lease)}}.dump();
}

// Comparing the value in the same transaction as the delete spares a key that has meanwhile been
// given another value.
std::string deleteBody(const std::string& key, const std::string& value)
{
    const std::string k = base64Encode(key);
    Json body;
    body["compare"] =
        Json::array({{{"key", k}, {"result", "EQUAL"}, {"target", "VALUE"}, {"value", base64Encode(value)}}});
    body["success"] = Json::array({{{"request_delete_range", {{"key", k}}}}});
    return body.dump();
}

std::string rangeBody(const std::string& key, const std::string& rangeEnd)
{
    Json body{{"key", base64Encode(key)}};
    if (!rangeEnd.empty()) body["range_end"] = base64Encode(rangeEnd);
    return body.dump();
}

std::optional<Lease> grantedLease(const EtcdReply& reply)
{
    const Json answer = okJson(reply);
    const auto id = int64Field(answer, "ID");
    const auto ttl = int64Field(answer, "TTL");
    // An absent ID or TTL has been read as 0, so an answer lacking either grants no lease.
    if (answer.is_discarded() || !id || !ttl || *id == 0 || *ttl <= 0) return std::nullopt;
    return Lease{*id, *ttl};
}

std::optional<std::int64_t> renewedTtl(const EtcdReply& reply)
{
    const Json answer = okJson(reply);
    const Json* result = field(answer, "result");
    if (!result) return std::nullopt;
    // A result without a TTL gives 0, the sign of a lease that is gone, while an answer without a
    // result gives nothing.
    return int64Field(*result, "TTL");
}

std::vector<KeyValue> keyValues(const Json& rangeAnswer)
{
    std::vector<KeyValue> out;
    const Json* kvs = field(rangeAnswer, "kvs");
    if (!kvs || !kvs->is_array()) return out;
    for (const Json& kv : *kvs) {
        auto key = bytesField(kv, "key");
        auto value = bytesField(kv, "value");
        // A pair that does not decode is left out, and the rest are still returned.
        if (key && value) out.push_back(KeyValue{std::move(*key), std::move(*value)});
    }
    return out;
}

Created createdOrNot(const EtcdReply& reply, const std::string& value)
{
    if (!reply.answered) return Created::unreachable;
    // A put with a lease etcd no longer knows fails the whole transaction.
    if (reply.status != httpOk)
        return reply.body.find("lease not found") != std::string::npos ? Created::noLease : Created::unreachable;
    const Json answer = okJson(reply);
    if (answer.is_discarded()) return Created::unreachable;
    const Json* succeeded = field(answer, "succeeded");
    // A false `succeeded` may be absent from the JSON, so absence is no error here: the failure
    // branch's range decides.
    if (succeeded && succeeded->is_boolean() && succeeded->get<bool>()) return Created::created;
    const Json* responses = field(answer, "responses");
    if (!responses || !responses->is_array() || responses->empty()) return Created::unreachable;
    const Json* range = field((*responses)[0], "response_range");
    const std::vector<KeyValue> found = range ? keyValues(*range) : std::vector<KeyValue>{};
    if (!found.empty() && found.front().value == value) return Created::created;
    return Created::taken;
}

}  // namespace

Task<std::optional<Lease>> grantLease(EtcdLink& link, std::int64_t ttlSeconds)
{
    countCall(link, StoreCall::grant);
    const EtcdReply reply = co_await postJson(link, "/v3/lease/grant", grantBody(ttlSeconds));
    co_return grantedLease(reply);
}

Task<std::optional<std::int64_t>> keepLeaseAlive(EtcdLink& link, std::int64_t lease)
{
    countCall(link, StoreCall::renew);
    const EtcdReply reply = co_await postJson(link, "/v3/lease/keepalive", leaseBody(lease));
    co_return renewedTtl(reply);
}

Task<bool> revokeLease(EtcdLink& link, std::int64_t lease, std::chrono::milliseconds limit)
{
    countCall(link, StoreCall::revoke);
    const EtcdReply reply = co_await postJson(link, "/v3/lease/revoke", leaseBody(lease), limit);
    // Any HTTP status counts, an error one too, unlike in putKey, which wants a 200.
    co_return reply.answered;
}

// The strings are taken by value because the coroutine suspends: `value` is needed again after the
// reply, when a caller's temporary could be gone.
Task<Created> createIfAbsent(EtcdLink& link, std::string key, std::string value, std::int64_t lease)
{
    countCall(link, StoreCall::create);
    const EtcdReply reply = co_await postJson(link, "/v3/kv/txn", createBody(key, value, lease));
    co_return createdOrNot(reply, value);
}

Task<bool> putKey(EtcdLink& link, std::string key, std::string value, std::int64_t lease)
{
    countCall(link, StoreCall::announce);
    const EtcdReply reply = co_await postJson(link, "/v3/kv/put", putBody(key, value, lease));
    co_return reply.answered && reply.status == httpOk;
}

Task<bool> deleteIfValue(EtcdLink& link, std::string key, std::string value)
{
    countCall(link, StoreCall::remove);
    const EtcdReply reply = co_await postJson(link, "/v3/kv/txn", deleteBody(key, value));
    co_return reply.answered && reply.status == httpOk;
}

Task<std::optional<std::vector<KeyValue>>> rangeKeys(EtcdLink& link, std::string key, std::string rangeEnd)
{
    countCall(link, StoreCall::lookup);
    const EtcdReply reply = co_await postJson(link, "/v3/kv/range", rangeBody(key, rangeEnd));
    const Json answer = okJson(reply);
    // Nothing means the lookup failed; a lookup that matched no key gives an empty vector instead.
    if (answer.is_discarded()) co_return std::nullopt;
    co_return keyValues(answer);
}

std::string prefixEnd(std::string prefix)
{
    // The prefix with its last byte that can grow grown by one.
    while (!prefix.empty()) {
        // Compared unsigned, because a signed 0xff would be -1 and pass. "ab" ends at "ac"; "a"
        // followed by 0xff drops that byte and ends at "b".
        if (static_cast<unsigned char>(prefix.back()) < 0xff) {
            prefix.back() = static_cast<char>(prefix.back() + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    // Reached when the prefix is empty or all 0xff bytes, so no byte could grow. etcd takes a
    // single zero byte as a range without an upper end.
    return std::string(1, '\0');  // every key
}

}  // namespace tunnel
