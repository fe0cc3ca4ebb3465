// SPDX-License-Identifier: MIT
// json.cpp -- the JSON inputs of the exports, read with nlohmann-json's SAX parser.
#include "json.h"

#include <nlohmann/json.hpp>

namespace {

// Collects only the members one level inside the top-level value. For `{"a":"x","b":[1]}` it gives
// top `object` and the members ("a","x") and ("b", none); the 1 inside the array is never
// recorded.
class members_reader : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit members_reader(docx_json_members *out) : out_(out) {}

    // Every scalar except a string reaches `value` with no text, so these members keep their place
    // in the list but carry nothing.
    bool null() override { return value(std::nullopt); }
    bool boolean(bool) override { return value(std::nullopt); }
    bool number_integer(number_integer_t) override { return value(std::nullopt); }
    bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
    bool number_float(number_float_t, const string_t &) override { return value(std::nullopt); }
    bool string(string_t &s) override { return value(std::move(s)); }
    bool binary(binary_t &) override { return value(std::nullopt); }
    bool start_object(std::size_t) override { return open(docx_json_members::kind::object); }
    bool key(string_t &k) override {
        // Only keys of the top-level object are kept; a deeper key would overwrite the key of the
        // member that holds it.
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(docx_json_members::kind::array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        // Returning false stops the parse, so `sax_parse` reports failure.
        return false;
    }

  private:
    // A scalar at depth 0 is the whole text, so the top is `other`. At depth 1 it becomes a member
    // under the pending key. Values deeper down are dropped.
    bool value(std::optional<std::string> v) {
        if (depth_ == 0) out_->top = docx_json_members::kind::other;
        if (depth_ == 1) out_->members.emplace_back(std::move(key_), std::move(v));
        return true;
    }
    // A nested container counts as one member with no string value; its contents are then skipped
    // by depth.
    bool open(docx_json_members::kind k) {
        if (depth_ == 0)
            out_->top = k;
        else
            value(std::nullopt);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    docx_json_members *out_;
    std::string key_;
    int depth_ = 0;
};

}  // namespace

docx_json_members docx_json_read_members(const char *json) {
    docx_json_members m;
    members_reader reader(&m);
    // Whatever was gathered before an error is discarded, so a failed parse leaves `top` as
    // `invalid` and the list empty.
    if (!nlohmann::json::sax_parse(json, &reader)) m = docx_json_members{};
    return m;
}
