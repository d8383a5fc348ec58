// The process-wide streams are written from many threads at once (concurrent MCP
// calls print their notices), and so is the record of their last failure.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "streams.hpp"
#include "support/sys.hpp"

namespace {

TEST(FdWriter, RecordsFailuresFromEveryThread) {
    Pipe pipe;
    FdWriter writer(pipe.readEnd);  // writing to the read end fails every time
    std::atomic<int> unrecorded = 0;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 5000; ++i) {
                    writer.write("notice\n");
                    unrecorded += writer.failure().empty();
                }
            });
        }
    }
    EXPECT_EQ(unrecorded, 0);
    EXPECT_FALSE(writer.failure().empty());
}

}  // namespace
