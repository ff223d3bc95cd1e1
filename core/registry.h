// Page operations by name. Each operation is registered with its typed C++ signature; a call
// decodes the JSON argument array into those types (a wrong count or type is an error, never a
// crash) and encodes the answer. Only registered names are callable.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace q {

struct CallOutcome {
  bool ok = false;
  json value;         // the answer when ok
  std::string error;  // the error text when not ok
};

namespace detail {

template <class T>
struct ArgDecoder;

// A JSON null decodes as the type's zero value, the way the page's bridge has always behaved.
template <>
struct ArgDecoder<std::string> {
  static bool decode(const json& j, std::string& out) {
    if (j.is_null()) return out.clear(), true;
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  }
  static constexpr const char* name = "string";
};
template <>
struct ArgDecoder<bool> {
  static bool decode(const json& j, bool& out) {
    if (j.is_null()) return out = false, true;
    if (!j.is_boolean()) return false;
    out = j.get<bool>();
    return true;
  }
  static constexpr const char* name = "bool";
};
template <>
struct ArgDecoder<double> {
  static bool decode(const json& j, double& out) {
    if (j.is_null()) return out = 0, true;
    if (!j.is_number()) return false;
    out = j.get<double>();
    return true;
  }
  static constexpr const char* name = "number";
};
template <>
struct ArgDecoder<std::int64_t> {
  static bool decode(const json& j, std::int64_t& out);
  static constexpr const char* name = "integer";
};
template <>
struct ArgDecoder<int> {
  static bool decode(const json& j, int& out) {
    std::int64_t v = 0;
    if (!ArgDecoder<std::int64_t>::decode(j, v)) return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
  }
  static constexpr const char* name = "integer";
};
template <>
struct ArgDecoder<json> {
  static bool decode(const json& j, json& out) {
    out = j;
    return true;
  }
  static constexpr const char* name = "value";
};
template <>
struct ArgDecoder<std::vector<std::string>> {
  static bool decode(const json& j, std::vector<std::string>& out) {
    out.clear();
    if (j.is_null()) return true;
    if (!j.is_array()) return false;
    for (const auto& e : j) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  }
  static constexpr const char* name = "list of strings";
};

template <class R>
struct Answer {
  static CallOutcome make(R&& v) { return {true, json(std::forward<R>(v)), ""}; }
};
template <class T>
struct Answer<Result<T>> {
  static CallOutcome make(Result<T>&& r) {
    if (!r.ok()) return {false, nullptr, r.error().message()};
    return Answer<T>::make(std::move(r).value());
  }
};
template <>
struct Answer<Status> {
  static CallOutcome make(Status&& s) {
    if (!s.ok()) return {false, nullptr, s.error().message()};
    return {true, nullptr, ""};
  }
};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <class Tuple, std::size_t... I>
bool decodeAll(const json& args, Tuple& t, std::string& err, std::index_sequence<I...>) {
  bool ok = true;
  (
      [&] {
        if (!ok) return;
        using T = std::tuple_element_t<I, Tuple>;
        if (!ArgDecoder<T>::decode(args[I], std::get<I>(t))) {
          ok = false;
          err = "argument " + std::to_string(I + 1) + ": expected " + ArgDecoder<T>::name +
                ", got " + std::string(args[I].type_name());
        }
      }(),
      ...);
  return ok;
}

}  // namespace detail

// A call's JSON body (the array of its arguments) decoded through the capped decoder; an error
// names what was wrong with it.
Result<json> decodeCallArguments(std::string_view body);

class OperationRegistry {
 public:
  using Handler = std::function<CallOutcome(const json& args)>;

  // Registers `fn` under `name`; its parameter and return types define the call's shape.
  template <class F>
  void add(const std::string& name, F fn) {
    using Sig = detail::Signature<std::decay_t<F>>;
    using Args = typename Sig::Args;
    using Ret = typename Sig::Ret;
    constexpr std::size_t N = std::tuple_size_v<Args>;
    addRaw(name, [fn = std::move(fn), name](const json& args) -> CallOutcome {
      if (!args.is_array() || args.size() != N) {
        const std::size_t got = args.is_array() ? args.size() : 0;
        return {false, nullptr,
                "received " + std::to_string(got) + " arguments to method '" + name +
                    "', expected " + std::to_string(N)};
      }
      Args t;
      std::string err;
      if (!detail::decodeAll(args, t, err, std::make_index_sequence<N>{})) {
        return {false, nullptr, name + ": " + err};
      }
      if constexpr (std::is_void_v<Ret>) {
        std::apply(fn, std::move(t));
        return {true, nullptr, ""};
      } else {
        return detail::Answer<Ret>::make(std::apply(fn, std::move(t)));
      }
    });
  }

  void addRaw(const std::string& name, Handler h);
  bool has(const std::string& name) const;
  std::vector<std::string> names() const;
  // Never throws: unknown names, bad arguments and exceptions inside the operation are errors.
  CallOutcome call(const std::string& name, const json& args) const;
  // The same, from the call's JSON body as the page sent it (an array of the arguments).
  CallOutcome callWithBody(const std::string& name, std::string_view body) const;

 private:
  std::map<std::string, Handler> ops_;
};

}  // namespace q
