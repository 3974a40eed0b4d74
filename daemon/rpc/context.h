// The call serialization context: channel ends inside call arguments, results
// and stream items open streams while they are read or written. A JSON
// (de)serializer can only return its value, so those side effects are
// collected in a per-thread list installed around one synchronous
// (de)serialization and handed to the executor afterwards.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rpc/base64.h"
#include "rpc/message.h"
#include "rpc/rpc_result.h"
#include "util/error.h"
#include "util/uid.h"

namespace wox::rpc {

// A broken invariant of the framework: ends the task that hit it.
struct Fatal : std::logic_error {
    using std::logic_error::logic_error;
};

// Why a channel end or a value could not be written or read inside a
// (de)serialization; caught where the context is installed.
struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One element of a stream: an item, or the failure that ends the stream.
template <class T>
using StreamElement = std::variant<T, FailureInfo>;

// What the peer sends for a stream: a data value or a terminal failure.
using IncomingElement = std::variant<Json, FailureInfo>;

struct StreamEndpoint;
using Endpoints = std::vector<StreamEndpoint>;

// The outcome of placing one incoming element into a stream's buffer.
struct PutOutcome {
    enum class Kind { delivered, closed, full, unreadable };
    Kind kind = Kind::closed;
    Endpoints endpoints;  // delivered: streams opened while reading the item
    std::string error;    // unreadable: the reader's text
};

// Owns the sending end of a stream's incoming buffer (1024 elements).
class IncomingSink {
public:
    virtual ~IncomingSink() = default;
    // Never waits: the executor calls it under the registry's lock.
    virtual PutOutcome put(IncomingElement element) = 0;
};

// The typed half of a stream from the peer: takes elements out of the
// incoming buffer and hands them to the local channel. The credit rules that
// drive it are the same for every item type (see streams.h).
class StreamPump {
public:
    enum class Handed { item, failure, receiver_gone };
    virtual ~StreamPump() = default;
    // Waits for the next element; false once the buffer is closed and empty.
    virtual boost::asio::awaitable<bool> take() = 0;
    // Hands the element taken last to the local channel, waiting for room.
    virtual boost::asio::awaitable<Handed> hand_over() = 0;
};

// One step of a stream to the peer.
struct StepData {
    Json value;
    Endpoints endpoints;
};
struct StepEnd {};
struct StepFailure {
    FailureInfo info;
};
struct StepConversionError {
    std::string text;
};
using Step = std::variant<StepData, StepEnd, StepFailure, StepConversionError>;

// Whatever yields the elements of a stream to the peer: a local channel's
// receiving end or a deferred value.
class OutgoingSource {
public:
    virtual ~OutgoingSource() = default;
    virtual boost::asio::awaitable<Step> next_step() = 0;
};

// The remote side sends the items, a local party receives them.
struct FromRemote {
    util::Uid id;
    std::unique_ptr<IncomingSink> sink;
    std::unique_ptr<StreamPump> pump;
};

// A local party produces the items, the remote side receives them.
struct ToRemote {
    util::Uid id;
    std::unique_ptr<OutgoingSource> source;
};

struct StreamEndpoint {
    std::variant<FromRemote, ToRemote> value;
    const util::Uid& id() const {
        return std::visit([](const auto& e) -> const util::Uid& { return e.id; }, value);
    }
};

namespace detail {
// Puts a fresh context into this thread's slot ("Reentrance" when one is there).
void install_context();
// Takes the context back ("someone stole our context" when the slot is empty).
Endpoints take_context();
// The installed context's list, or null.
Endpoints* current_context() noexcept;
}  // namespace detail

// Runs `f` with a fresh context installed on this thread and returns its
// result with the endpoints registered meanwhile (also when `f` throws: then
// they are released and the exception goes on). `f` must not suspend.
template <class F>
auto with_serialization_context(F&& f) -> std::pair<decltype(f()), Endpoints> {
    detail::install_context();
    struct Guard {
        bool armed = true;
        ~Guard() {
            if (armed) detail::take_context();
        }
    } guard;
    auto result = std::forward<F>(f)();
    guard.armed = false;
    return {std::move(result), detail::take_context()};
}

// Registers a stream from the remote in the installed context: makes its
// incoming buffer, its sink and its pump. False when no context is installed.
bool register_from_remote(util::Uid id, std::unique_ptr<IncomingSink> sink, std::unique_ptr<StreamPump> pump);

// Registers a stream to the remote in the installed context. False when no
// context is installed (the caller then drops the source).
bool register_to_remote(util::Uid id, std::unique_ptr<OutgoingSource> source);

// A method's value, type-erased: written as a JSON value tree. Writing may
// throw WriteError (a channel end written twice, ...).
class ReturnValue {
public:
    virtual ~ReturnValue() = default;
    virtual Json to_json() = 0;
};

template <class T>
class BoxedValue final : public ReturnValue {
public:
    explicit BoxedValue(T value) : value_(std::move(value)) {}
    Json to_json() override { return Json(value_); }

private:
    T value_;
};

struct SerializedValue {
    Json value;
    Endpoints endpoints;
};

// Writes a call's result inside a fresh context. A failure is the error
// "failed to serialize return value" caused by the writer's error; the
// endpoints made before the failure are released.
util::Result<SerializedValue> serialize_return_value(ReturnValue& value);

// A chunk of bytes opens no stream: its bytes are taken as they are, kept
// in the tree's byte form and written as their Base64 text when the message
// is (see json_writer.h), so the text is made once, in place. The sources
// drop the item after converting it.
Step convert_item(Base64& item);

// Converts one item inside a fresh context (stream items to the peer).
template <class T>
Step convert_item(const T& item) {
    try {
        auto [json, endpoints] = with_serialization_context([&] { return Json(item); });
        return StepData{std::move(json), std::move(endpoints)};
    } catch (const Fatal&) {
        throw;
    } catch (const std::exception& e) {
        return StepConversionError{e.what()};
    }
}

// A successful chunk of bytes (as files are read) keeps its bytes in byte
// form too, inside the members its result is written with; any other result
// is converted as usual.
template <class E>
Step convert_item(RpcResult<Base64, E>& item) {
    if (!item.is_success()) return convert_item(std::as_const(item));
    Json::object_t members;
    members.emplace("type", "success");
    members.emplace("value", Json::binary(std::move(item).take_value().into_bytes()));
    return StepData{Json(std::move(members)), {}};
}

}  // namespace wox::rpc
