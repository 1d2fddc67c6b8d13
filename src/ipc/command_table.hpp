#pragma once
// The table of command bodies the dispatcher routes. Each folder's commands.cpp registers
// its bodies here; a body is a plain function whose parameters say what it needs:
//   - managed state (and the application handle) by non-const reference, found by type;
//   - ipc::Window, the calling window;
//   - ipc::RawBytes, the whole raw payload;
//   - ipc::Channel, a channel argument (it takes the next key, always `onEvent`);
//   - any other type, a JSON argument decoded by the next listed key
//     (std::optional<T> for keys listed with a trailing '?').
// A body returns its answer, or (asynchronous commands only) a coroutine `core::Task<R>` that
// runs on the I/O loop and awaits sockets and timers without holding a thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "ipc/arg_decode.hpp"
#include "ipc/invocation.hpp"
#include "ipc/state_registry.hpp"

namespace ovik::ipc {

enum class Mode { Sync, Async };

// What one call's parameters are taken from.
struct CallContext {
    std::string_view cmd;
    const Payload& payload;
    const Window& window;
    const StateRegistry& states;
    const std::shared_ptr<ChannelSink>& channels;
};

// A body's answer: a JSON value (in its writer's member order), raw bytes, or JSON text.
using Reply = std::variant<OrderedJson, RawBytes, JsonText>;

struct ArgKey {
    std::string name;
    bool optional = false;
};

struct CommandEntry {
    std::string name;
    Mode mode;
    std::vector<ArgKey> keys;
    // Exactly one is set. `run` throws on failure; `start` decodes the arguments (throwing on
    // failure) and hands back the body's coroutine, which owns them.
    std::function<Reply(const CallContext&)> run;
    std::function<core::Task<Reply>(const CallContext&)> start;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<core::Task<T>> : std::true_type {
    using value_type = T;
};

template <class P>
constexpr bool is_context_ref = std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;

template <class P>
using bare = std::remove_cvref_t<P>;

// Does parameter P take one of the listed keys?
template <class P>
constexpr bool takes_key =
    !is_context_ref<P> && !std::is_same_v<bare<P>, Window> && !std::is_same_v<bare<P>, RawBytes>;

std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view description);

const Json* find_arg(const CallContext& ctx, const ArgKey& key);  // throws the missing/bytes texts

Channel decode_channel(const CallContext& ctx, const ArgKey& key);

template <class P>
decltype(auto) take(const CallContext& ctx, const std::vector<ArgKey>& keys, std::size_t& next) {
    using T = bare<P>;
    if constexpr (is_context_ref<P>) {
        return ctx.states.get<T>(ctx.cmd);
    } else if constexpr (std::is_same_v<T, Window>) {
        return Window(ctx.window);
    } else if constexpr (std::is_same_v<T, RawBytes>) {
        if (const auto* raw = std::get_if<RawBytes>(&ctx.payload)) return RawBytes(*raw);
        throw Error("Expected the image bytes.");
    } else if constexpr (std::is_same_v<T, Channel>) {
        return decode_channel(ctx, keys.at(next++));
    } else {
        const ArgKey& key = keys.at(next++);
        const Json* value = find_arg(ctx, key);
        if constexpr (is_optional<T>::value) {
            if (value == nullptr || value->is_null()) return T{};
        }
        try {
            return ArgDecoder<T>::decode(*value);
        } catch (const DecodeError& e) {
            throw Error(invalid_args(ctx.cmd, key.name, e.what()));
        }
    }
}

template <class R>
Reply to_reply(R&& value) {
    using T = bare<R>;
    if constexpr (std::is_same_v<T, RawBytes> || std::is_same_v<T, JsonText>) {
        return Reply(std::forward<R>(value));
    } else if constexpr (is_optional<T>::value) {
        if (!value) return Reply(OrderedJson(nullptr));
        return to_reply(*std::forward<R>(value));
    } else if constexpr (std::is_constructible_v<OrderedJson, T>) {
        return Reply(OrderedJson(std::forward<R>(value)));
    } else {
        // A record written only for the plain JSON type: its members come sorted.
        return Reply(OrderedJson(Json(std::forward<R>(value))));
    }
}

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class R, class... A>
struct signature<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct signature<R(A...)> : signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> : signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...)> : signature<R (*)(A...)> {};

template <class Tuple>
struct key_count;
template <class... A>
struct key_count<std::tuple<A...>> {
    static constexpr std::size_t value = (std::size_t{0} + ... + (takes_key<A> ? 1 : 0));
};

template <class Tuple>
struct optional_flags;
template <class... A>
struct optional_flags<std::tuple<A...>> {
    static std::vector<bool> get() {
        std::vector<bool> out;
        ((takes_key<A> ? out.push_back(is_optional<bare<A>>::value) : void()), ...);
        return out;
    }
};

template <class F, class... A>
Reply invoke_body(F& f, const CallContext& ctx, const std::vector<ArgKey>& keys, std::tuple<A...>*) {
    std::size_t next = 0;
    // Braced initialisation takes the parameters strictly in order; the first failure stops.
    std::tuple<decltype(take<A>(ctx, keys, next))...> params{take<A>(ctx, keys, next)...};
    using R = typename signature<F>::result;
    if constexpr (std::is_void_v<R>) {
        std::apply(f, std::move(params));
        return Reply(OrderedJson(nullptr));
    } else {
        return to_reply(std::apply(f, std::move(params)));
    }
}

template <class F, class... A>
core::Task<Reply> start_body(F& f, const CallContext& ctx, const std::vector<ArgKey>& keys, std::tuple<A...>*) {
    std::size_t next = 0;
    std::tuple<decltype(take<A>(ctx, keys, next))...> params{take<A>(ctx, keys, next)...};
    // The coroutine is made here, with the decoded values moved into its frame; the call's
    // context is not touched once it runs.
    return std::apply(
        [&f](auto&&... p) -> core::Task<Reply> {
            using T = typename is_task<typename signature<F>::result>::value_type;
            auto body = f(std::forward<decltype(p)>(p)...);
            return [](auto body) -> core::Task<Reply> {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(body);
                    co_return Reply(OrderedJson(nullptr));
                } else {
                    co_return to_reply(co_await std::move(body));
                }
            }(std::move(body));
        },
        std::move(params));
}

std::vector<ArgKey> parse_keys(std::initializer_list<std::string_view> keys);

}  // namespace detail

class CommandTable {
public:
    template <class F>
    void sync(std::string name, F body, std::initializer_list<std::string_view> keys = {}) {
        add<F>(std::move(name), Mode::Sync, std::move(body), keys);
    }

    template <class F>
    void async(std::string name, F body, std::initializer_list<std::string_view> keys = {}) {
        add<F>(std::move(name), Mode::Async, std::move(body), keys);
    }

    // Exact, case-sensitive lookup; nothing for a name without a built body.
    const CommandEntry* find(std::string_view name) const;
    std::vector<const CommandEntry*> entries() const;

private:
    template <class F>
    void add(std::string name, Mode mode, F body, std::initializer_list<std::string_view> keys) {
        using Args = typename detail::signature<F>::args;
        auto parsed = detail::parse_keys(keys);
        if (parsed.size() != detail::key_count<Args>::value)
            throw std::logic_error("command " + name + ": the listed keys do not match the body's parameters");
        const auto flags = detail::optional_flags<Args>::get();
        for (std::size_t i = 0; i < parsed.size(); ++i)
            if (flags[i] != parsed[i].optional)
                throw std::logic_error("command " + name + ": key " + parsed[i].name + " and its parameter differ in optionality");
        CommandEntry entry{name, mode, parsed, nullptr, nullptr};
        if constexpr (detail::is_task<typename detail::signature<F>::result>::value) {
            if (mode != Mode::Async) throw std::logic_error("command " + name + ": a coroutine body must be asynchronous");
            auto shared = std::make_shared<F>(std::move(body));
            entry.start = [shared, keys = std::move(parsed)](const CallContext& ctx) -> core::Task<Reply> {
                return detail::start_body(*shared, ctx, keys, static_cast<Args*>(nullptr));
            };
        } else {
            entry.run = [f = std::move(body), keys = std::move(parsed)](const CallContext& ctx) mutable -> Reply {
                return detail::invoke_body(f, ctx, keys, static_cast<Args*>(nullptr));
            };
        }
        insert(std::move(entry));
    }
    void insert(CommandEntry entry);

    std::unordered_map<std::string, CommandEntry> entries_;
};

}  // namespace ovik::ipc
