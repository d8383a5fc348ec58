#include <utility>  // before Asio: Boost 1.74 misses it under g++ 12 in C++23 mode

#include "support/rawclient.hpp"

#include <thread>

// Asio's scheduler trips GCC's null-dereference check once inlined (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RawClient::Impl {
    asio::io_context ioc;
    tcp::socket sock{ioc};
    bool ok = false;
    bool closed = false;
};

RawClient::RawClient(int port) : impl_(std::make_unique<Impl>()) {
    boost::system::error_code ec;
    impl_->sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    impl_->ok = !ec;
    if (impl_->ok) impl_->sock.non_blocking(true, ec);
}

RawClient::~RawClient() {
    boost::system::error_code ec;
    impl_->sock.close(ec);
}

bool RawClient::connected() const { return impl_->ok; }

bool RawClient::send(const std::string& bytes) {
    size_t done = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done < bytes.size() && std::chrono::steady_clock::now() < until) {
        boost::system::error_code ec;
        done += impl_->sock.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
        if (ec == asio::error::would_block) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        else if (ec) return false;
    }
    return done == bytes.size();
}

std::string RawClient::readUntil(const std::string& text, std::chrono::milliseconds limit) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (!impl_->closed && std::chrono::steady_clock::now() < until) {
        if (!text.empty() && got.find(text) != std::string::npos) break;
        boost::system::error_code ec;
        size_t n = impl_->sock.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (ec) {
            impl_->closed = true;
        } else {
            got.append(buf, n);
        }
    }
    return got;
}

std::string RawClient::readUntilClosed(std::chrono::milliseconds limit) { return readUntil("", limit); }

bool RawClient::closedWithin(std::chrono::milliseconds limit) {
    readUntilClosed(limit);
    return impl_->closed;
}
