#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>

#include "coroutine.hpp"

namespace {

size_t pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

// The stack is mapped with an inaccessible page below it: an overflow faults there
// rather than writing over whatever lies below. Its pages are only touched as used.
struct Coroutine::Impl {
    ucontext_t caller{};
    ucontext_t self{};
    char* mapping = nullptr;
    size_t mappingSize = 0;
    ~Impl() {
        if (mapping) munmap(mapping, mappingSize);
    }
};

Coroutine::Coroutine(std::function<void()> body, size_t stackSize) : impl_(std::make_unique<Impl>()), body_(std::move(body)) {
    size_t page = pageSize();
    stackSize = (stackSize + page - 1) / page * page;
    void* p = mmap(nullptr, stackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    impl_->mapping = static_cast<char*>(p);
    impl_->mappingSize = stackSize + page;
    if (mprotect(impl_->mapping, page, PROT_NONE) != 0) throw std::bad_alloc();
    getcontext(&impl_->self);
    impl_->self.uc_stack.ss_sp = impl_->mapping + page;
    impl_->self.uc_stack.ss_size = stackSize;
    impl_->self.uc_link = &impl_->caller;  // where the body returns to
    // makecontext passes int arguments only: the pointer goes in two halves.
    auto self = reinterpret_cast<uintptr_t>(this);
    makecontext(&impl_->self, reinterpret_cast<void (*)()>(+[](unsigned high, unsigned low) {
                    reinterpret_cast<Coroutine*>((static_cast<uintptr_t>(high) << 32) | low)->run();
                }),
                2, static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xFFFFFFFFu));
}

Coroutine::~Coroutine() = default;

void Coroutine::switchIn() { swapcontext(&impl_->caller, &impl_->self); }

void Coroutine::yield() { swapcontext(&impl_->self, &impl_->caller); }
