#include "shared/output_writer.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "shared/output.hpp"

namespace tunnel {

struct OutputWriter {
    struct Entry {
        std::string text;
        std::function<void()> written;
    };

    int fd = -1;
    DroppedNotice notice = nullptr;
    std::mutex mutex;
    std::condition_variable wake;     // the writer waits here for messages
    std::condition_variable drained;  // drainWriter waits here
    std::deque<Entry> entries;
    std::size_t bytes = 0;    // queued, and the message being written
    std::size_t dropped = 0;  // since the last notice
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

// Under the lock: the notice for dropped messages goes where they were.
void queueNotice(OutputWriter& writer)
{
    if (writer.dropped == 0) return;
    std::string text = writer.notice(writer.dropped);
    writer.dropped = 0;
    writer.bytes += text.size();
    writer.entries.push_back({std::move(text), {}});
}

void writerLoop(OutputWriter& writer)
{
    std::unique_lock lock(writer.mutex);
    for (;;) {
        writer.wake.wait(lock, [&] { return !writer.entries.empty(); });
        OutputWriter::Entry entry = std::move(writer.entries.front());
        writer.entries.pop_front();
        lock.unlock();
        writeWhole(writer.fd, entry.text);
        if (entry.written) entry.written();
        lock.lock();
        writer.bytes -= entry.text.size();
        if (writer.entries.empty()) queueNotice(writer);
        if (writer.entries.empty()) {
            writer.stalled = false;
            writer.drained.notify_all();
        }
    }
}

}  // namespace

OutputWriter* startWriter(int fd, DroppedNotice notice)
{
    if (!writesCanBlock(fd)) return nullptr;
    // Never freed: the writer thread may still wait on it while the process
    // exits.
    auto* writer = new OutputWriter;
    writer->fd = fd;
    writer->notice = notice;
    pthread_t thread;
    const int rc = ::pthread_create(
        &thread, nullptr,
        [](void* arg) -> void* {
            writerLoop(*static_cast<OutputWriter*>(arg));
            return nullptr;
        },
        writer);
    if (rc != 0) {
        delete writer;
        return nullptr;
    }
    ::pthread_detach(thread);
    return writer;
}

bool queueText(OutputWriter& writer, std::string text, std::function<void()> written)
{
    std::lock_guard lock(writer.mutex);
    // A message bigger than the whole backlog still goes out when nothing
    // else waits.
    if (writer.bytes > 0 && writer.bytes + text.size() > backlogLimit) {
        ++writer.dropped;
        return false;
    }
    queueNotice(writer);
    writer.bytes += text.size();
    writer.entries.push_back({std::move(text), std::move(written)});
    writer.wake.notify_one();
    return true;
}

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
    writer.drained.wait(lock, [&] { return writer.bytes == 0 && writer.dropped == 0; });
}

}  // namespace tunnel
