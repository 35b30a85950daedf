#include "shared/output_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tunnel {

struct OutputWriter {
    struct Entry {
        std::string text;
        std::function<void()> written;
    };

    int fd = -1;
    // The same terminal or pipe opened anew, non-blocking: a description of
    // our own, so the shell's and other programs' writes stay blocking. -1
    // where the system cannot reopen it (a pipe on macOS, a socket).
    int direct = -1;
    PollCall poll = ::poll;
    DroppedNotices notices{};
    std::mutex mutex;
    std::condition_variable wake;     // the writer waits here for messages
    std::condition_variable drained;  // drainWriter waits here
    std::deque<Entry> entries;
    std::size_t bytes = 0;    // queued, and the message being written
    std::size_t dropped[2] = {0, 0};  // since the last notice, by Stream
    bool stalled = false;
};

namespace {

// Files and devices such as /dev/null take every write at once; terminals,
// pipes, FIFOs and sockets can make a writer wait without limit.
bool writesCanBlock(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    if (S_ISREG(info.st_mode)) return false;
    if (S_ISCHR(info.st_mode) && !::isatty(fd)) return false;
    return true;
}

int reopenNonBlocking(int fd)
{
    std::string path;
    if (::isatty(fd)) {
        const char* name = ::ttyname(fd);
        if (name) path = name;
    } else {
#if defined(__linux__)
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) path = "/proc/self/fd/" + std::to_string(fd);
#endif
    }
    if (path.empty()) return -1;
    const int reopened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reopened >= 0 && !sameFile(fd, reopened)) {
        ::close(reopened);
        return -1;
    }
    return reopened;
}

// Writes what the non-blocking descriptor takes now; the bytes written.
// A failure counts as all written: write failures are not reported.
std::size_t writeNow(int fd, std::string_view text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return done;
        } else {
            return text.size();
        }
    }
    return done;
}

std::size_t& droppedOn(OutputWriter& writer, Stream stream) { return writer.dropped[stream == Stream::err]; }

bool droppedAny(const OutputWriter& writer) { return writer.dropped[0] > 0 || writer.dropped[1] > 0; }

// Under the lock: the notice for dropped messages goes where they were.
void queueNotice(OutputWriter& writer, Stream stream)
{
    std::size_t& dropped = droppedOn(writer, stream);
    if (dropped == 0) return;
    std::string text = (stream == Stream::out ? writer.notices.out : writer.notices.err)(dropped);
    dropped = 0;
    writer.bytes += text.size();
    writer.entries.push_back({std::move(text), {}});
}

void queueNotices(OutputWriter& writer)
{
    queueNotice(writer, Stream::out);
    queueNotice(writer, Stream::err);
}

void writerLoop(OutputWriter& writer)
{
    std::unique_lock lock(writer.mutex);
    for (;;) {
        writer.wake.wait(lock, [&] { return !writer.entries.empty(); });
        OutputWriter::Entry entry = std::move(writer.entries.front());
        writer.entries.pop_front();
        lock.unlock();
        writeWhole(writer.direct >= 0 ? writer.direct : writer.fd, entry.text, writer.poll);
        if (entry.written) entry.written();
        lock.lock();
        writer.bytes -= entry.text.size();
        if (!writer.entries.empty()) continue;
        queueNotices(writer);  // caught up: now say what was dropped, if anything
        if (writer.entries.empty()) {
            writer.stalled = false;
            writer.drained.notify_all();
        }
    }
}

}  // namespace

bool sameFile(int a, int b)
{
    struct stat first {}, second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino && first.st_rdev == second.st_rdev;
}

OutputWriter* startWriter(int fd, DroppedNotices notices, PollCall poll)
{
    if (!writesCanBlock(fd)) return nullptr;
    // Never freed: the writer thread may still wait on it while the process
    // exits.
    auto* writer = new OutputWriter;
    writer->fd = fd;
    writer->direct = reopenNonBlocking(fd);
    writer->notices = notices;
    writer->poll = poll;
    pthread_t thread;
    const int rc = ::pthread_create(
        &thread, nullptr,
        [](void* arg) -> void* {
            writerLoop(*static_cast<OutputWriter*>(arg));
            return nullptr;
        },
        writer);
    if (rc != 0) {
        if (writer->direct >= 0) ::close(writer->direct);
        delete writer;
        return nullptr;
    }
    ::pthread_detach(thread);
    return writer;
}

Handed handText(OutputWriter& writer, Stream stream, std::string_view text, std::function<void()> written)
{
    std::lock_guard lock(writer.mutex);
    if (writer.direct >= 0 && writer.bytes == 0 && !droppedAny(writer)) {
        text.remove_prefix(writeNow(writer.direct, text));
        if (text.empty()) return Handed::written;
    } else if (writer.bytes > 0 && writer.bytes + text.size() > backlogLimit) {
        // A message bigger than the whole backlog still goes out when
        // nothing else waits.
        ++droppedOn(writer, stream);
        return Handed::dropped;
    }
    queueNotices(writer);
    writer.bytes += text.size();
    writer.entries.push_back({std::string(text), std::move(written)});
    writer.wake.notify_one();
    return Handed::queued;
}

bool knowsWhenBlocked(const OutputWriter& writer) { return writer.direct >= 0; }

bool isStalled(OutputWriter& writer)
{
    std::lock_guard lock(writer.mutex);
    return writer.stalled;
}

void markStalled(OutputWriter& writer)
{
    std::lock_guard lock(writer.mutex);
    if (writer.bytes > 0) writer.stalled = true;
}

void drainWriter(OutputWriter& writer)
{
    std::unique_lock lock(writer.mutex);
    writer.drained.wait(lock, [&] { return writer.bytes == 0 && !droppedAny(writer); });
}

}  // namespace tunnel
