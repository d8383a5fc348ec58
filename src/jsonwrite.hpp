// Records written as JSON text straight from their fields, with no tree in between:
// the same text that json::write gives for json::encode of the record.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json.hpp"

namespace json {

// s as a JSON string, escaped as write escapes it, appended to out (json.cpp).
void appendQuoted(std::string& out, std::string_view s);

// Lays out compact JSON text, such as RecordWriter writes without an indent, as
// json::write does with one: fed in pieces, handed to the sink in pieces of some
// 64 KiB. Held text stays about the size of the answer it came from.
class Indenter {
public:
    Indenter(int indent, std::function<void(std::string_view)> sink) : indent_(indent), sink_(std::move(sink)) {}
    void feed(std::string_view compact);
    void finish();  // what is left goes to the sink

private:
    void put(char c);
    void newline();

    int indent_;
    std::function<void(std::string_view)> sink_;
    std::string out_;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    char opened_ = 0;  // an opening bracket not written yet: it may be an empty pair
};

class RecordWriter {
public:
    // With a sink, the text goes there in pieces of some 64 KiB as it is made.
    explicit RecordWriter(WriteOptions opts, std::function<void(std::string_view)> sink = {})
        : opts_(opts), sink_(std::move(sink)) {}

    // The value, then end.
    template <class T>
    void write(const T& v, std::string_view end = {}) {
        value(v, 0);
        out_ += end;
        flush();
    }
    // What was written and not handed to the sink.
    std::string& text() { return out_; }

private:
    static constexpr size_t flushAt = 64 * 1024;

    void flush() {
        if (!sink_ || out_.empty()) return;
        sink_(out_);
        out_.clear();
    }
    void newline(int depth) {
        if (opts_.indent <= 0) return;
        out_ += '\n';
        out_.append(static_cast<size_t>(depth * opts_.indent), ' ');
    }
    void separator() { out_ += opts_.indent > 0 ? ": " : ":"; }

    void value(const std::string& s, int) { quoted(s); }
    void quoted(std::string_view s) { appendQuoted(out_, s); }
    void value(int64_t n, int) {
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
    }
    void value(double d, int) { out_ += formatNumber(d); }
    void value(bool b, int) { out_ += b ? "true" : "false"; }
    void value(const std::map<std::string, std::string>& m, int depth) {
        container('{', '}', m, depth, [&](const auto& member, int d) {
            quoted(member.first);
            separator();
            value(member.second, d);
        });
    }
    template <class E>
    void value(const std::vector<E>& list, int depth) {
        container('[', ']', list, depth, [&](const E& e, int d) {
            value(e, d);
            if (depth == 0 && out_.size() >= flushAt) flush();
        });
    }
    template <class E>
    void value(const std::optional<std::vector<E>>& list, int depth) {
        if (list) value(*list, depth);
        else out_ += "null";
    }
    template <Record T>
    void value(const T& rec, int depth) {
        static constexpr auto fields = T::jsonFields();
        bool any = false;
        auto member = [&](const auto& f) {
            const auto& m = rec.*(f.member);
            if (f.omitWhenEmpty && Codec<std::remove_cvref_t<decltype(m)>>::isEmpty(m)) return;
            out_ += any ? ',' : '{';
            any = true;
            newline(depth + 1);
            quoted(f.name);
            separator();
            value(m, depth + 1);
        };
        if (opts_.sortKeys) {
            static const auto byName = sortedFields<T>();
            for (size_t i : byName) visitField(fields, i, member);
        } else {
            std::apply([&](const auto&... f) { (member(f), ...); }, fields);
        }
        if (!any) {
            out_ += "{}";
            return;
        }
        newline(depth);
        out_ += '}';
    }

    template <class C, class Each>
    void container(char open, char close, const C& items, int depth, Each each) {
        if (items.empty()) {
            out_ += open;
            out_ += close;
            return;
        }
        out_ += open;
        bool first = true;
        for (const auto& item : items) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            each(item, depth + 1);
        }
        newline(depth);
        out_ += close;
    }

    // The fields' positions in byte order of their names.
    template <Record T>
    static auto sortedFields() {
        static constexpr auto fields = T::jsonFields();
        constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
        std::array<size_t, n> order{};
        std::array<std::string_view, n> names{};
        for (size_t i = 0; i < n; ++i) {
            order[i] = i;
            visitField(fields, i, [&](const auto& f) { names[i] = f.name; });
        }
        std::ranges::stable_sort(order, {}, [&](size_t i) { return names[i]; });
        return order;
    }
    template <class Fields, class F>
    static void visitField(const Fields& fields, size_t i, F&& f) {
        std::apply([&](const auto&... each) {
            size_t at = 0;
            ((at++ == i ? f(each) : void()), ...);
        }, fields);
    }

    WriteOptions opts_;
    std::function<void(std::string_view)> sink_;
    std::string out_;
};

}  // namespace json
