/*
 * Polls by opening the file, trying the lock and sleeping, until the lock is no longer in use, the
 * time is up or stop is set.
 */
#include "app/cli/wait.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/files/dosfile.h"
#include "platform/files/handle.h"

bool wait_for_set(const std::string& recordFile, LockMode mode, int seconds, const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
    // A FIFO or a device is never opened here: the check refuses it.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(recordFile, ec)) return true;
    for (;;) {
        {
            const FileHandle fd(file_open_read(recordFile.c_str()));
            if (!fd) return true;
            if (file_lock(fd.get(), mode) != LockResult::InUse) return true;
        }
        // Tested after the attempt, so with seconds 0 the lock is still tried once before giving
        // up.
        if (seconds >= 0 && Clock::now() >= until) return false;
        if (stop != nullptr && stop->load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
