#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "coroutine.hpp"

namespace {

// An exception that ends the body comes out of resume(), on the caller's stack,
// whether it is thrown at once or after turns; the coroutine is then done.
TEST(Coroutine, TheBodysExceptionIsThrownToTheCaller) {
    for (int turns : {0, 1, 3}) {
        SCOPED_TRACE(turns);
        int resumed = 0;
        Coroutine* self = nullptr;
        Coroutine co([&] {
            for (int i = 0; i < turns; ++i) self->yield();
            throw std::runtime_error("inside after " + std::to_string(turns));
        });
        self = &co;
        for (int i = 0; i < turns; ++i, ++resumed) {
            co.resume();
            EXPECT_FALSE(co.done());
        }
        try {
            co.resume();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "inside after " + std::to_string(turns));
        }
        EXPECT_TRUE(co.done());
        EXPECT_NO_THROW(co.resume());  // nothing more to run, nothing thrown twice
        EXPECT_EQ(resumed, turns);
    }
}

}  // namespace
