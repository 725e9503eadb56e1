// Per-object borrow flag. Methods that release the interpreter lock keep their object borrowed,
// so a conflicting call from another thread fails at once instead of racing:
// shared borrows (getters, read-only methods) coexist; an exclusive borrow (fit, setters) is alone.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/error.h"

namespace morvel::python {

class BorrowFlag {
public:
    bool try_shared() {
        int64_t cur = state_.load(std::memory_order_relaxed);
        while (cur >= 0)
            if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
        return false;
    }
    bool try_exclusive() {
        int64_t expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
    void release_exclusive() { state_.store(0, std::memory_order_release); }

private:
    std::atomic<int64_t> state_{0};  // -1 exclusive, n > 0 shared borrows
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : f_(f) {
        if (!f_.try_shared()) throw RuntimeError("Already mutably borrowed");
    }
    ~SharedBorrow() { f_.release_shared(); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& f_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f) : f_(f) {
        if (!f_.try_exclusive()) throw RuntimeError("Already borrowed");
    }
    ~ExclusiveBorrow() { f_.release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& f_;
};

}  // namespace morvel::python
