// Decoding one JSON value straight into a record as its bytes arrive, with no text
// of the whole answer and no generic tree in between. The rules are those of
// json::parseAs with ignoreTrailing: keys matched regardless of letter case (an
// exact match first), a repeated key keeps its last value, unknown keys ignored, a
// value of the wrong type an error (the first in field and element order), and any
// broken text an error, even after a value of the wrong type.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json.hpp"

namespace json {

// What the parser reports, in text order.
class ParseEvents {
public:
    virtual ~ParseEvents() = default;
    virtual void scalar(const Scalar& s) = 0;
    virtual void startContainer(bool object) = 0;
    virtual void key(std::string_view k) = 0;
    virtual void endContainer() = 0;
};

// Parses one JSON value from bytes fed piece by piece; what follows the value is
// neither wanted nor read. A text shorter than blockSize is parsed once its value
// (or the input) ends; a longer one as it arrives, in turns with the feeder on its
// thread. An exception from the events' receivers ends the parse as its error.
class StreamParser {
public:
    static constexpr size_t defaultBlockSize = 64 * 1024;
    explicit StreamParser(ParseEvents& events, size_t blockSize = defaultBlockSize);
    ~StreamParser();
    StreamParser(const StreamParser&) = delete;
    StreamParser& operator=(const StreamParser&) = delete;

    // False once the value has been read, or the parse has failed: no more is wanted.
    bool feed(std::string_view bytes);
    // The input has ended: the parse's outcome (broken text, too deep a nesting).
    Status finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A list whose elements are handed to visit one at a time as each is decoded and
// are not kept; listed says whether a list came rather than null.
template <class E>
struct EachOf {
    std::function<void(const E&)> visit;
    bool listed = false;
};

namespace stream {

class Frame;

// Where one value goes.
class Slot {
public:
    virtual ~Slot() = default;
    // Back to the empty value, before a repeated key's value is decoded again.
    virtual void reset() = 0;
    virtual std::optional<Error> scalar(const Scalar& s) = 0;
    // The frame that takes the container's content, or nullptr when the type is wrong.
    virtual Frame* open(bool object) = 0;
    virtual std::optional<Error> wrongContainer(bool object) = 0;
};

// A container being decoded.
class Frame {
public:
    virtual ~Frame() = default;
    virtual Slot* key(std::string_view) { return nullptr; }  // nullptr: the value is skipped
    virtual Slot* element() { return nullptr; }
    virtual void elementDone() {}  // the element element() gave has been decoded
    virtual void failed(Error e) = 0;  // the value now being decoded is of the wrong type
    virtual std::optional<Error> close() = 0;  // the first error inside
    bool object = false;
};

inline std::optional<Error> mismatch(const Value& got, std::string_view want, std::string_view where) {
    return typeError(got, want, where);
}

template <class M>
class ValueSlot;

// m set to blank, keeping the memory a string or list holds when blank is empty: a
// long list decodes every element into the same record.
template <class M>
void resetTo(M& m, const M& blank = M{}) {
    if constexpr (requires { m.clear(); }) {
        if (blank.empty()) {
            m.clear();
            return;
        }
    }
    m = blank;
}
// A record's fields set to what a new record holds, keeping their memory.
template <Record T>
void resetFields(T& rec) {
    static const T blank{};
    std::apply([&](const auto&... f) { (resetTo(rec.*(f.member), blank.*(f.member)), ...); }, T::jsonFields());
}

// A slot that decodes into one member, named by where in its errors.
template <class M>
class MemberSlot : public Slot {
public:
    void bind(M* dest, std::string_view where) {
        dest_ = dest;
        where_ = where;
    }
    void reset() override { resetTo(*dest_); }

protected:
    M* dest_ = nullptr;
    std::string_view where_;
};

// A scalar member, decoded by the rule the whole-text reader applies.
template <ScalarMember M>
class ValueSlot<M> : public MemberSlot<M> {
    using MemberSlot<M>::dest_;
    using MemberSlot<M>::where_;

public:
    std::optional<Error> scalar(const Scalar& s) override {
        if (s.kind == Scalar::Kind::Null || ScalarRule<M>::take(s, *dest_)) return std::nullopt;
        return mismatch(s.value(), Codec<M>::want, where_);
    }
    Frame* open(bool) override { return nullptr; }
    std::optional<Error> wrongContainer(bool object) override {
        return mismatch(object ? Value::object() : Value::array(), Codec<M>::want, where_);
    }
};

// Elements are decoded in place, in chunks that never move, and moved into the
// list when it closes: growing the list itself would hold its old and new storage
// at once, twice the size of a long list. One slot serves every element.
template <class E>
class ListFrame : public Frame {
public:
    void begin(std::vector<E>* dest, std::string_view where) {
        dest_ = dest;
        where_ = where;
        error_.reset();
        dropChunks();
        count_ = 0;
    }
    Slot* element() override {
        if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
            chunks_.emplace_back().reserve(size_t(8) << std::min<size_t>(chunks_.size(), 9));
        }
        E& e = chunks_.back().emplace_back();
        ++count_;
        slot_.bind(&e, where_);
        return &slot_;
    }
    void failed(Error e) override {
        if (!error_) error_ = std::move(e);
    }
    std::optional<Error> close() override {
        dest_->clear();
        dest_->reserve(count_);
        for (auto& chunk : chunks_) {
            std::move(chunk.begin(), chunk.end(), std::back_inserter(*dest_));
            if (&chunk != &chunks_.front()) std::vector<E>().swap(chunk);  // its memory goes as the list fills
        }
        dropChunks();
        return std::move(error_);
    }

private:
    // The first chunk is kept, emptied, for the next list: lists inside the elements
    // of a long list come one after another.
    void dropChunks() {
        if (chunks_.size() > 1) chunks_.resize(1);
        if (!chunks_.empty()) chunks_.front().clear();
    }

    std::vector<E>* dest_ = nullptr;
    std::string_view where_;
    std::optional<Error> error_;
    std::vector<std::vector<E>> chunks_;
    size_t count_ = 0;
    ValueSlot<E> slot_;
};

// A list, or a list that stays null when the answer says null (L is then optional).
template <class L, class E>
class ListSlot : public MemberSlot<L> {
    using MemberSlot<L>::dest_;
    using MemberSlot<L>::where_;

public:
    std::optional<Error> scalar(const Scalar& s) override {
        if (s.kind == Scalar::Kind::Null) {
            this->reset();
            return std::nullopt;
        }
        return mismatch(s.value(), Codec<L>::want, where_);
    }
    Frame* open(bool object) override {
        if (object) return nullptr;
        frame_.begin(&items(*dest_), where_);
        return &frame_;
    }
    std::optional<Error> wrongContainer(bool) override { return mismatch(Value::object(), Codec<L>::want, where_); }

private:
    static std::vector<E>& items(std::vector<E>& list) { return list; }
    static std::vector<E>& items(std::optional<std::vector<E>>& list) { return list.emplace(); }

    ListFrame<E> frame_;
};

template <class E>
class ValueSlot<std::vector<E>> : public ListSlot<std::vector<E>, E> {};
template <class E>
class ValueSlot<std::optional<std::vector<E>>> : public ListSlot<std::optional<std::vector<E>>, E> {};

template <class F>
struct FieldMember;
template <class T, class M>
struct FieldMember<Field<T, M>> {
    using type = M;
};
template <class Fields>
struct FieldSlots;
template <class... F>
struct FieldSlots<std::tuple<F...>> {
    using type = std::tuple<ValueSlot<typename FieldMember<F>::type>...>;
};

// A record's members, each key given the field KeyMatcher picks; a repeated key
// decodes again into the emptied field.
template <Record T>
class RecordFrame : public Frame {
    using Fields = decltype(T::jsonFields());
    static constexpr Fields fields = T::jsonFields();
    static constexpr auto names = fieldNames<T>();
    static constexpr size_t count = names.size();

public:
    RecordFrame() {
        object = true;
        [&]<size_t... I>(std::index_sequence<I...>) {
            ((slotOf_[I] = &std::get<I>(slots_)), ...);
        }(std::make_index_sequence<count>{});
    }

    // Each element of a list is decoded into the same record, so the slots are bound
    // once for it.
    void begin(T* dest) {
        if (dest != dest_) bind(dest);
        matcher_.restart();
        for (auto& e : errors_) e.reset();
    }

    Slot* key(std::string_view k) override {
        size_t field = matcher_.key(k);
        if (field == count) return nullptr;
        errors_[field].reset();
        current_ = field;
        slotOf_[field]->reset();
        return slotOf_[field];
    }
    void failed(Error e) override { errors_[current_] = std::move(e); }
    std::optional<Error> close() override {
        for (auto& e : errors_) {
            if (e) return std::move(e);
        }
        return std::nullopt;
    }

private:
    void bind(T* dest) {
        [&]<size_t... I>(std::index_sequence<I...>) {
            (std::get<I>(slots_).bind(&(dest->*(std::get<I>(fields).member)), std::get<I>(fields).name), ...);
        }(std::make_index_sequence<count>{});
        dest_ = dest;
    }

    typename FieldSlots<Fields>::type slots_;
    std::array<Slot*, count> slotOf_{};
    KeyMatcher<count> matcher_{names};
    std::array<std::optional<Error>, count> errors_{};
    size_t current_ = 0;
    T* dest_ = nullptr;
};

template <Record T>
class ValueSlot<T> : public MemberSlot<T> {
    using MemberSlot<T>::dest_;
    using MemberSlot<T>::where_;

public:
    std::optional<Error> scalar(const Scalar& s) override {
        if (s.kind == Scalar::Kind::Null) return std::nullopt;
        return mismatch(s.value(), Codec<T>::want, where_);
    }
    Frame* open(bool object) override {
        if (!object) return nullptr;
        if (!frame_) frame_ = std::make_unique<RecordFrame<T>>();
        frame_->begin(dest_);
        return frame_.get();
    }
    std::optional<Error> wrongContainer(bool) override { return mismatch(Value::array(), Codec<T>::want, where_); }

private:
    std::unique_ptr<RecordFrame<T>> frame_;
};

// The elements of an EachOf list: one element, decoded again for each. After a
// value of the wrong type nothing more is handed on.
template <class E>
class EachFrame : public Frame {
public:
    void begin(const std::function<void(const E&)>* visit, std::string_view where) {
        visit_ = visit;
        where_ = where;
        error_.reset();
    }
    Slot* element() override {
        resetFields(element_);
        slot_.bind(&element_, where_);
        return &slot_;
    }
    void elementDone() override {
        if (!error_) (*visit_)(element_);
    }
    void failed(Error e) override {
        if (!error_) error_ = std::move(e);
    }
    std::optional<Error> close() override { return std::move(error_); }

private:
    const std::function<void(const E&)>* visit_ = nullptr;
    std::string_view where_;
    std::optional<Error> error_;
    E element_{};
    ValueSlot<E> slot_;
};

template <class E>
class ValueSlot<EachOf<E>> : public MemberSlot<EachOf<E>> {
    using MemberSlot<EachOf<E>>::dest_;
    using MemberSlot<EachOf<E>>::where_;

public:
    // Its visitor stays: only whether the answer listed anything starts again.
    void reset() override { dest_->listed = false; }
    std::optional<Error> scalar(const Scalar& s) override {
        if (s.kind == Scalar::Kind::Null) return std::nullopt;
        return mismatch(s.value(), Codec<std::vector<E>>::want, where_);
    }
    Frame* open(bool object) override {
        if (object) return nullptr;
        dest_->listed = true;
        frame_.begin(&dest_->visit, where_);
        return &frame_;
    }
    std::optional<Error> wrongContainer(bool) override { return mismatch(Value::object(), Codec<std::vector<E>>::want, where_); }

private:
    EachFrame<E> frame_;
};

// Routes parser events to the slots of the value being built.
class Router : public ParseEvents {
public:
    explicit Router(Slot& root) : root_(root) {}
    void scalar(const Scalar& s) override;
    void startContainer(bool object) override;
    void key(std::string_view k) override;
    void endContainer() override;
    std::optional<Error> takeError() { return std::move(error_); }

private:
    Slot* next();
    void report(Error e);
    void elementDone();  // a value directly inside a list has ended

    Slot& root_;
    std::vector<Frame*> stack_;
    Slot* keyed_ = nullptr;  // the slot of the member whose key came last
    size_t skipping_ = 0;    // depth inside a value that is skipped
    std::optional<Error> error_;
};

}  // namespace stream

// Decodes the bytes fed to it into a T.
template <class T>
class StreamDecoder {
public:
    explicit StreamDecoder(T initial = T{}, size_t blockSize = StreamParser::defaultBlockSize)
        : value_(std::move(initial)), parser_(router_, blockSize) {
        slot_.bind(&value_, "");
    }

    // False once no more is wanted (see StreamParser::feed).
    bool feed(std::string_view bytes) { return parser_.feed(bytes); }
    Result<T> finish() {
        RB_TRY(parser_.finish());
        if (auto e = router_.takeError()) return fail(std::move(*e));
        return std::move(value_);
    }

private:
    T value_{};
    stream::ValueSlot<T> slot_;
    stream::Router router_{slot_};
    StreamParser parser_;
};

template <class T>
Result<T> decodeStreamed(std::string_view text) {
    StreamDecoder<T> d;
    d.feed(text);
    return d.finish();
}

}  // namespace json
