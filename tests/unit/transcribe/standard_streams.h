// A scripted standard input that a detached reader can block on safely, and a bounded wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_stdout.h"

// std::cin's buffer for the whole test program: reads block until bytes are written or the
// input is closed, as on a pipe. It is never destroyed, so a detached reader never sees it go.
class ScriptedStdin : public std::streambuf {
  public:
    static ScriptedStdin& installed() {
        static ScriptedStdin* input = [] {
            auto* created = new ScriptedStdin;
            std::cin.rdbuf(created);
            return created;
        }();
        return *input;
    }

    // A fresh, open pipe with nothing in it. Only while nobody reads.
    void reopen() {
        std::lock_guard lock(mutex_);
        pending_.clear();
        current_.clear();
        closed_ = false;
        reads_ = 0;
        setg(nullptr, nullptr, nullptr);
        std::cin.clear();
    }

    void write(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        pending_ += bytes;
        ready_.notify_all();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

    // How often the reader asked for more bytes.
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

  protected:
    int_type underflow() override {
        std::unique_lock lock(mutex_);
        ++reads_;
        ready_.wait(lock, [this] { return !pending_.empty() || closed_; });
        if (pending_.empty())
            return traits_type::eof();
        current_.swap(pending_);
        pending_.clear();
        setg(current_.data(), current_.data(), current_.data() + current_.size());
        return traits_type::to_int_type(current_[0]);
    }

  private:
    ScriptedStdin() = default;

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::string pending_;
    std::string current_;
    bool closed_ = false;
    int reads_ = 0;
};

// Waits for a condition that another thread makes true; false after a generous bound, so a
// fault shows as a failure rather than a hang.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
