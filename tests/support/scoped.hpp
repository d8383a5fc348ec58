// Guards for process-wide state a test changes: each puts it back when destroyed,
// so a failed assertion that returns early leaves nothing behind for the next test.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

// State behind a setter: set(value) now, set(old) when destroyed.
template <class T>
class ScopedOverride {
public:
    ScopedOverride(std::function<void(T)> set, T old, T value) : set_(std::move(set)), old_(std::move(old)) {
        set_(std::move(value));
    }
    ~ScopedOverride() { set_(std::move(old_)); }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    std::function<void(T)> set_;
    T old_;
};

// Works in dir for the lifetime of the object, then in the directory it started in.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
    ~ScopedCwd() {
        std::error_code ec;  // the old directory may be gone; nothing to do then
        std::filesystem::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path old_;
};
