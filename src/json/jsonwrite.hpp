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
#include "jsonescape.hpp"

namespace json {

// Turns marked text, which RecordWriter writes with Breaks::Marked, into the text
// json::write gives with the indent: fed in pieces, handed to the sink in pieces of
// some 64 KiB. Marked text is about the size of compact text, so a long list can be
// held until it is all there and laid out in one quick pass.
class IndentUnfolder {
public:
    IndentUnfolder(int indent, std::function<void(std::string_view)> sink) : indent_(indent), sink_(std::move(sink)) {}
    void feed(std::string_view marked);
    void finish();  // what is left goes to the sink

private:
    void widen(char depth);  // the spaces for a depth byte

    int indent_;
    std::function<void(std::string_view)> sink_;
    std::string out_;
    bool depthNext_ = false;  // a piece ended between a line break and its depth
};

class RecordWriter {
public:
    // How an indented line starts: with its spaces, or (Marked) with one byte holding
    // its depth, for IndentUnfolder to widen. A raw line break never occurs inside a
    // JSON string, which escapes it, so the byte after one is always a depth.
    enum class Breaks { Spaces, Marked };

    // With a sink, the text goes there in pieces of some 64 KiB as it is made.
    explicit RecordWriter(WriteOptions opts, std::function<void(std::string_view)> sink = {},
                          Breaks breaks = Breaks::Spaces)
        : opts_(opts), sink_(std::move(sink)), breaks_(breaks) {}

    // The value, then end.
    template <class T>
    void write(const T& v, std::string_view end = {}) {
        value(v, 0);
        out_ += end;
        flush();
    }
    // A list written one element at a time as its elements come; endList closes it.
    template <class T>
    void element(const T& v) {
        out_ += elements_++ ? ',' : '[';
        newline(1);
        value(v, 1);
        flush();
    }
    void endList() {
        if (elements_ == 0) out_ += '[';
        else newline(0);
        out_ += ']';
        elements_ = 0;
        flush();
    }
    // What was written and not handed to the sink.
    std::string& text() { return out_; }

private:
    static constexpr size_t flushAt = 64 * 1024;
    // What memberStart puts together at once: a field's name (never longer) and the
    // spaces of an indent up to this wide.
    static constexpr size_t maxNameSize = 56, maxJoinedSpaces = 56;

    void flush() {
        if (!sink_ || out_.empty()) return;
        sink_(out_);
        out_.clear();
    }
    void newline(int depth) {
        if (opts_.indent <= 0) return;
        // Records nest a few levels at most: a depth always fits in the byte.
        if (breaks_ == Breaks::Marked) {
            const char mark[] = {'\n', static_cast<char>(depth)};
            out_.append(mark, sizeof mark);
            return;
        }
        out_ += '\n';
        out_.append(static_cast<size_t>(depth * opts_.indent), ' ');
    }
    void separator() { out_ += opts_.indent > 0 ? std::string_view(": ") : std::string_view(":"); }
    // What goes before a field's value: the bracket or comma, the line break and the
    // name, put together first and appended at once, as this runs for every field of
    // every record. A field's name is short and needs no escaping (checked where the
    // record is written); only a wide indent's spaces go separately.
    void memberStart(char before, int depth, std::string_view name) {
        std::array<char, 2 + maxJoinedSpaces + maxNameSize + 4> buf;
        char* p = buf.data();
        *p++ = before;
        if (opts_.indent > 0) {
            *p++ = '\n';
            size_t spaces = static_cast<size_t>(depth * opts_.indent);
            if (breaks_ == Breaks::Marked) {
                *p++ = static_cast<char>(depth);
            } else if (spaces <= maxJoinedSpaces) {
                p = std::fill_n(p, spaces, ' ');
            } else {
                out_.append(buf.data(), static_cast<size_t>(p - buf.data()));
                out_.append(spaces, ' ');
                p = buf.data();
            }
        }
        *p++ = '"';
        p = std::copy(name.begin(), name.end(), p);
        *p++ = '"';
        *p++ = ':';
        if (opts_.indent > 0) *p++ = ' ';
        out_.append(buf.data(), static_cast<size_t>(p - buf.data()));
    }

    void value(const std::string& s, int) { quoted(s); }
    // A long string goes to the sink in pieces as it is escaped, never held whole.
    void quoted(std::string_view s) {
        if (!sink_ || s.size() < flushAt) return appendQuoted(out_, s);
        out_ += '"';
        for (size_t at = 0; at < s.size();) {
            size_t cut = std::max(characterCut(s, at + flushAt), at + 1);
            appendEscaped(out_, s.substr(at, cut - at));
            flush();
            at = cut;
        }
        out_ += '"';
    }
    void value(int64_t n, int) {
        char buf[24];
        out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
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
            if (out_.size() >= flushAt) flush();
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
        static_assert(std::apply([](const auto&... f) {
                          return ((plainText(f.name) && f.name.size() <= maxNameSize) && ...);
                      }, fields),
                      "field names are short and go out without escaping");
        bool any = false;
        auto member = [&](const auto& f) {
            if (!writes(rec, f)) return;
            memberStart(any ? ',' : '{', depth + 1, f.name);
            any = true;
            value(rec.*(f.member), depth + 1);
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
        static constexpr auto names = fieldNames<T>();
        std::array<size_t, names.size()> order{};
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::ranges::stable_sort(order, {}, [&](size_t i) { return names[i]; });
        return order;
    }

    WriteOptions opts_;
    std::function<void(std::string_view)> sink_;
    Breaks breaks_;
    std::string out_;
    size_t elements_ = 0;  // of the list element() writes
};

}  // namespace json
