#include "support/takeover.hpp"

#include <algorithm>
#include <string_view>

TakeOver dropConnection() {
    return [](httpserver::Connection&) {};
}

TakeOver sendRaw(std::string bytes, size_t piece, std::chrono::milliseconds pause) {
    return [bytes = std::move(bytes), piece, pause](httpserver::Connection& conn) {
        std::string_view rest(bytes);
        const size_t size = piece == 0 ? rest.size() : piece;
        while (!rest.empty()) {
            if (!conn.write(rest.substr(0, std::min(size, rest.size())))) return;
            rest.remove_prefix(std::min(size, rest.size()));
            if (pause.count() > 0 && !rest.empty() && !conn.pause(pause)) return;
        }
    };
}
