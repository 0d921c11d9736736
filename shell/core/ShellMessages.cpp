/*
 * Turns message fields and the extension's start data into GVariants and back, and runs the
 * handler registered for a message's name. The message templates call a Field's Write and Read for
 * each field, while InitData is a dictionary with its own Encode and Decode. Written values are
 * floating, so the container or call that receives them takes them over. Values read are copied
 * out, so nothing decoded depends on the GVariant afterwards.
 */
#include "shell/core/ShellMessages.h"

#include <cstring>

namespace lumo::shell::msg {
namespace wire {

GVariant* Field<bool>::Write(bool value) { return g_variant_new_boolean(value); }
void Field<bool>::Read(GVariant* child, bool& out) { out = g_variant_get_boolean(child) != FALSE; }

GVariant* Field<int32_t>::Write(int32_t value) { return g_variant_new_int32(value); }
void Field<int32_t>::Read(GVariant* child, int32_t& out) { out = g_variant_get_int32(child); }

GVariant* Field<uint32_t>::Write(uint32_t value) { return g_variant_new_uint32(value); }
void Field<uint32_t>::Read(GVariant* child, uint32_t& out) { out = g_variant_get_uint32(child); }

// Through g_variant_new's "s", as the messages were always written: text that is not UTF-8
// goes as GLib's "[Invalid UTF-8]".
GVariant* Field<std::string>::Write(const std::string& value) {
  return g_variant_new("s", value.c_str());
}
void Field<std::string>::Read(GVariant* child, std::string& out) {
  // The returned pointer belongs to child, which Decode releases right after Read, so the text has
  // to be copied here.
  out = g_variant_get_string(child, nullptr);
}

GVariant* Field<std::vector<std::string>>::Write(const std::vector<std::string>& value) {
  GVariantBuilder builder;
  // Stating the array type lets an empty vector end as an empty "as"; without an element the
  // builder could not infer the type.
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& text : value) g_variant_builder_add(&builder, "s", text.c_str());
  return g_variant_builder_end(&builder);
}
void Field<std::vector<std::string>>::Read(GVariant* child, std::vector<std::string>& out) {
  out.clear();
  GVariantIter iter;
  g_variant_iter_init(&iter, child);
  // "&s" lends a pointer into the array instead of allocating a string, so there is nothing to
  // free, and emplace_back makes the copy.
  const char* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
}

GVariant* Field<std::vector<uint32_t>>::Write(const std::vector<uint32_t>& value) {
  // The elements are copied into the GVariant, so the vector may change or go away afterwards.
  return g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, value.data(), value.size(),
                                   sizeof(uint32_t));
}
void Field<std::vector<uint32_t>>::Read(GVariant* child, std::vector<uint32_t>& out) {
  gsize count = 0;
  auto* values =
      static_cast<const uint32_t*>(g_variant_get_fixed_array(child, &count, sizeof(uint32_t)));
  // Copies out of memory owned by child and replaces what out held; an empty array has count 0 and
  // leaves out empty.
  out.assign(values, values + count);
}

GVariant* Field<std::vector<uint8_t>>::Write(const std::vector<uint8_t>& value) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
}
void Field<std::vector<uint8_t>>::Read(GVariant* child, std::vector<uint8_t>& out) {
  gsize size = 0;
  auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(child, &size, 1));
  out.assign(bytes, bytes + size);
}

}  // namespace wire

GVariant* Encode(const InitData& data) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", InitData::kProgramFolderKey,
                        g_variant_new_string(data.programFolder.c_str()));
  g_variant_builder_add(&builder, "{sv}", InitData::kHtmlFolderKey,
                        g_variant_new_string(data.htmlFolder.c_str()));
  g_variant_builder_add(&builder, "{sv}", InitData::kDialogTokenKey,
                        g_variant_new_string(data.dialogToken.c_str()));
  // The test is for presence, not for the value: a touchScreen of false is still sent, and an
  // unset value leaves its key out so that the reader can tell unknown from zero or false.
  if (data.highlightColour) {
    g_variant_builder_add(&builder, "{sv}", InitData::kHighlightColourKey,
                          g_variant_new_uint32(*data.highlightColour));
  }
  if (data.doubleClickTime) {
    g_variant_builder_add(&builder, "{sv}", InitData::kDoubleClickTimeKey,
                          g_variant_new_int32(*data.doubleClickTime));
  }
  if (data.touchScreen) {
    g_variant_builder_add(&builder, "{sv}", InitData::kTouchScreenKey,
                          g_variant_new_boolean(*data.touchScreen));
  }
  return g_variant_builder_end(&builder);
}

namespace {

// The key's value when it has the field's type.
template <typename T>
bool Lookup(GVariant* data, const char* key, T& out) {
  // GLib unwraps the "v" and returns null both for a missing key and for another type, so out
  // keeps its previous value in either case. A value that is found comes with a reference, which
  // is released below.
  GVariant* value = g_variant_lookup_value(data, key, G_VARIANT_TYPE(wire::Field<T>::kType));
  if (!value) return false;
  wire::Field<T>::Read(value, out);
  g_variant_unref(value);
  return true;
}

// Chosen for optional fields as the more specialized overload. It reads into a plain T first,
// because wire::Field has no form for an optional.
template <typename T>
void Lookup(GVariant* data, const char* key, std::optional<T>& out) {
  T value{};
  if (Lookup(data, key, value)) out = value;
}

}  // namespace

template <>
std::optional<InitData> Decode<InitData>(GVariant* data) {
  // The dictionary type is checked first because g_variant_lookup_value may only be used on a
  // dictionary. After that no single key can make decoding fail: an absent folder or token stays
  // an empty string.
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_VARDICT)) return std::nullopt;
  InitData out;
  Lookup(data, InitData::kProgramFolderKey, out.programFolder);
  Lookup(data, InitData::kHtmlFolderKey, out.htmlFolder);
  Lookup(data, InitData::kDialogTokenKey, out.dialogToken);
  Lookup(data, InitData::kHighlightColourKey, out.highlightColour);
  Lookup(data, InitData::kDoubleClickTimeKey, out.doubleClickTime);
  Lookup(data, InitData::kTouchScreenKey, out.touchScreen);
  return out;
}

// Keeps one entry per name: registering a name again replaces its handler in place, so the last
// registration wins.
void Table::Put(const char* name, Run run) {
  for (auto& entry : entries_) {
    if (entry.name == name) {
      entry.run = std::move(run);
      return;
    }
  }
  entries_.push_back({name, std::move(run)});
}

// A null name is turned away before it can be compared with a std::string. The handler runs inside
// the loop over entries_, so it must not register messages on the same table: Put could replace
// the running function or move the entries. Handlers added with OnWithDefaults are never reported
// as refused.
Outcome Table::Dispatch(const char* name, GVariant* parameters, const ReplySink& reply) const {
  if (!name) return Outcome::kUnknown;
  for (const auto& entry : entries_) {
    if (entry.name == name)
      return entry.run(parameters, reply) ? Outcome::kHandled : Outcome::kRefused;
  }
  return Outcome::kUnknown;
}

}  // namespace lumo::shell::msg
