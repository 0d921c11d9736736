/*
 * Converts protobuf messages to DataNode trees and back through reflection, and finds which int64
 * fields the store keeps as times. Outward, MessageToNode makes a node and FieldToNode fills it,
 * calling MessageToNode again for sub-messages. Inward, NodeToMessage looks up attribute names and
 * child keys as field names and passes them to setters that recurse the same way. Both directions
 * skip groups and share the text forms, so ScalarText and StoreScalar have to be changed together.
 * A TimeFields must be filled before the mapper that points to it is used. The dump at the end
 * stands apart from the conversion.
 */
#include "sync/MessageNodeMapper.h"

#include <cctype>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>

#include "cloud/WireMessage.h"
#include "store/DBRow.h"
#include "store/Librarian.h"

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// Uses the stream's default format, six significant digits for a floating-point value: 0.1 gives
// "0.1" and 1234567.0 gives "1.23457e+06".
template <typename T>
std::string StreamText(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// A number as a text stream reads it from the start of the text: white space skipped, reading
// stops where the number cannot go on; no number or one out of range gives 0.
template <typename T>
T ParseNumber(const std::string& text) {
  std::istringstream in(text);
  T value{};
  in >> value;
  // An out-of-range number leaves the type's limit in value and sets the fail bit, so value cannot
  // be returned as it is. Read as an int, "12abc" gives 12, while "abc" and "99999999999" give 0.
  if (in.fail()) return T{};
  return value;
}

// False is the empty text, "0" or "false" in any letter case; other text is true, "no" and "00"
// included. The length test spares the lower-casing for text that cannot be "false".
bool ParseSingularBool(const std::string& text) {
  if (text.empty() || text == "0") return false;
  if (text.size() == 5) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "false") return false;
  }
  return true;
}

// Finds the marker anywhere in the name, not only at its start.
bool HasMarker(const std::string& name) {
  return name.find(MessageNodeMapper::kRepeatedMarker) != std::string::npos;
}

// The attribute map is created by the first SetAttribute, so a node may have none. The pointer
// returned refers into the node's map and is good only while that entry stays.
const std::string* FindAttribute(const DataNode& node, const std::string& name) {
  if (!node.attributes) return nullptr;
  auto it = node.attributes->find(name);
  return it == node.attributes->end() ? nullptr : &it->second;
}

// Makes a missing attribute look like an empty one, which StoreScalar then reads as 0, false or an
// empty text, depending on the field's type.
std::string AttributeOrEmpty(const DataNode& node, const std::string& name) {
  const std::string* value = FindAttribute(node, name);
  return value ? *value : std::string();
}

void SetAttribute(DataNode* node, const std::string& name, std::string value) {
  if (!node->attributes) node->attributes = std::make_unique<DataNode::AttributeMap>();
  (*node->attributes)[name] = std::move(value);
}

// The text of one scalar value (element index, or -1 for a singular field).
std::string ScalarText(const Message& m, const Reflection* r, const FieldDescriptor* f, int i) {
  const bool rep = i >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return MessageNodeMapper::DoubleToString(rep ? r->GetRepeatedDouble(m, f, i)
                                                   : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return MessageNodeMapper::FloatToString(rep ? r->GetRepeatedFloat(m, f, i)
                                                  : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return MessageNodeMapper::Int64ToString(rep ? r->GetRepeatedInt64(m, f, i)
                                                  : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return MessageNodeMapper::UInt64ToString(rep ? r->GetRepeatedUInt64(m, f, i)
                                                   : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_INT32:
      return MessageNodeMapper::Int32ToString(rep ? r->GetRepeatedInt32(m, f, i)
                                                  : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return MessageNodeMapper::UInt32ToString(rep ? r->GetRepeatedUInt32(m, f, i)
                                                   : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "TRUE" : "FALSE";
    // Enums travel as their number, so renaming a value does not affect stored nodes; StoreScalar
    // looks the number up again.
    case FieldDescriptor::CPPTYPE_ENUM:
      return MessageNodeMapper::Int32ToString(rep ? r->GetRepeatedEnumValue(m, f, i)
                                                  : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f);
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
  return std::string();
}

// Sets (singular) or adds (repeated) one value parsed from text.
void StoreScalar(Message* m, const Reflection* r, const FieldDescriptor* f,
                 const std::string& text) {
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = ParseNumber<double>(text);
      rep ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      float v = ParseNumber<float>(text);
      rep ? r->AddFloat(m, f, v) : r->SetFloat(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v = ParseNumber<long long>(text);
      rep ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v = ParseNumber<unsigned long long>(text);
      rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t v = ParseNumber<int>(text);
      rep ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t v = ParseNumber<unsigned int>(text);
      rep ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      // The two forms read text differently: only the exact text "FALSE" adds false to a repeated
      // field, so "0" counts as true there but as false in a singular field.
      if (rep)
        r->AddBool(m, f, text != "FALSE");
      else
        r->SetBool(m, f, ParseSingularBool(text));
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      // A negative number survives the unsigned parse: "-1" wraps to 4294967295 and the cast
      // brings it back to -1.
      int number = static_cast<int>(ParseNumber<unsigned int>(text));
      const EnumValueDescriptor* value = f->enum_type()->FindValueByNumber(number);
      if (!value) break;  // not a value of the enum: left unset
      rep ? r->AddEnum(m, f, value) : r->SetEnum(m, f, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING:
      rep ? r->AddString(m, f, text) : r->SetString(m, f, text);
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
}

constexpr int64_t kMillisecondsPerSecond = 1000;

// Seconds as the store's milliseconds; a value too large for them is held at the limit.
int64_t SecondsToMilliseconds(int64_t seconds) {
  // The largest number of seconds that can be multiplied without overflow, 9223372036854775. That
  // value still gives 9223372036854775000; one second more gives the int64 maximum, and the
  // negative side ends at the minimum in the same way.
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max() / kMillisecondsPerSecond;
  if (seconds > kMost) return std::numeric_limits<int64_t>::max();
  if (seconds < -kMost) return std::numeric_limits<int64_t>::min();
  return seconds * kMillisecondsPerSecond;
}

}  // namespace

TimeFields TimeFields::OfStore(std::initializer_list<const Descriptor*> types) {
  TimeFields times;
  std::set<const Descriptor*> seen;
  // Held for the whole walk, because the kinds are read through pointers into the store. Without a
  // store the result is empty, and a mapper using it passes every int64 through unscaled.
  TMInternal::LibrarianLock lock(TMInternal::LibrarianLock::Mode::Locked);
  if (!lock.get()) return times;
  for (const Descriptor* type : types)
    if (type) times.AddStoreFields(*lock.get(), type, seen);
  return times;
}

void TimeFields::AddStoreFields(const TMInternal::Librarian& store, const Descriptor* type,
                                std::set<const Descriptor*>& seen) {
  // Stops the recursion for message types that contain themselves, directly or through others, and
  // saves walking a type twice when several given types share it.
  if (!seen.insert(type).second) return;
  // The table of a message's node is named after its short type name.
  const auto* kinds = store.valueTypesFor(type->name());
  // A type without kinds in the store contributes no fields of its own, but its sub-messages are
  // still walked, since they may have tables.
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      AddStoreFields(store, f->message_type(), seen);
    } else if (kinds && f->cpp_type() == FieldDescriptor::CPPTYPE_INT64 && !f->is_repeated()) {
      auto kind = kinds->find(f->name());
      // Fields are matched by name, so a message field and its store column must be called the
      // same to be scaled. Repeated fields are left out above, in line with FieldToNode, which
      // asks IsTime for singular fields only.
      if (kind != kinds->end() && kind->second == kValueInt64) Add(f);
    }
  }
}

std::string MessageNodeMapper::DoubleToString(double value) { return StreamText(value); }
// Widening to double is exact, and six significant digits hide the float's rounding: 0.1f still
// reads "0.1".
std::string MessageNodeMapper::FloatToString(float value) {
  return StreamText(static_cast<double>(value));
}
// Integers read the same from a stream in the classic locale; a stream per value would cost
// more than the rest of the mapping.
std::string MessageNodeMapper::Int64ToString(int64_t value) {
  return std::to_string(static_cast<long long>(value));
}
std::string MessageNodeMapper::UInt64ToString(uint64_t value) {
  return std::to_string(static_cast<unsigned long long>(value));
}
std::string MessageNodeMapper::Int32ToString(int32_t value) { return std::to_string(value); }
std::string MessageNodeMapper::UInt32ToString(uint32_t value) { return std::to_string(value); }

void MessageNodeMapper::MessageToNode(const Message& message, DataNode* parent,
                                      const std::string& key) {
  // IsInitialized looks into sub-messages as well, so a required field missing deep inside keeps
  // the whole outermost message from giving a node.
  if (!message.IsInitialized()) return;
  // A second outermost message while a root is held would have no owner.
  if (!parent && root) return;
  // The node takes the short type name, the same name AddStoreFields uses to find the type's
  // table.
  auto made = std::make_unique<DataNode>(message.GetDescriptor()->name());
  // Ownership moves to the parent or to ownedRoot before the fields are filled, so the plain
  // pointer is kept for the work after the move.
  DataNode* node = made.get();
  // The first node made becomes the root even when it has a parent. In that case root only points
  // into the parent's tree and ownedRoot stays empty, which is why TakeRoot then gives null.
  if (!root) root = node;
  if (parent)
    parent->AddChild(key.empty() ? node->name : key, std::move(made));
  else
    ownedRoot = std::move(made);

  const Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set and repeated fields with elements, so an unset field leaves no
  // attribute and stays unset when the node is read back.
  r->ListFields(message, &fields);
  for (const FieldDescriptor* f : fields) FieldToNode(message, f, node);
}

void MessageNodeMapper::FieldToNode(const Message& m, const FieldDescriptor* f, DataNode* node) {
  if (f->type() == FieldDescriptor::TYPE_GROUP) return;
  const Reflection* r = m.GetReflection();
  if (!f->is_repeated()) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
      MessageToNode(r->GetMessage(m, f), node, f->name());
    else if (IsTime(f))
      SetAttribute(node, f->name(), Int64ToString(SecondsToMilliseconds(r->GetInt64(m, f))));
    else
      SetAttribute(node, f->name(), ScalarText(m, r, f, -1));
    return;
  }
  // Repeated fields take three shapes: a child per message, a marked child per text, and a
  // numbered attribute per number. An int32 field "count" holding 4 and 7 becomes count_0="4" and
  // count_1="7".
  const int size = r->FieldSize(m, f);
  for (int i = 0; i < size; ++i) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      MessageToNode(r->GetRepeatedMessage(m, f, i), node, f->name());
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      // Each text gets a child of its own, since an attribute name can hold just one value. Two
      // texts in a field "tag" become two nodes named "tmr_tag", both under the key "tag" and each
      // with its text in an attribute "tag", which is where AddRepeatedValues looks.
      auto element = std::make_unique<DataNode>(kRepeatedMarker + f->name());
      SetAttribute(element.get(), f->name(), r->GetRepeatedString(m, f, i));
      node->AddChild(f->name(), std::move(element));
    } else {
      SetAttribute(node, f->name() + "_" + std::to_string(i), ScalarText(m, r, f, i));
    }
  }
}

// Adds to message without clearing it, so repeated fields already filled would grow. Attributes
// are handled before children, and each sub-message comes back through here with its own child
// node.
void MessageNodeMapper::NodeToMessage(const DataNode& node, Message* message) const {
  const Descriptor* d = message->GetDescriptor();
  std::set<std::string> handled;
  if (node.attributes) {
    for (const auto& [name, value] : *node.attributes) {
      const FieldDescriptor* f = d->FindFieldByName(name);
      if (!f) continue;
      if (HasMarker(name)) {
        if (handled.insert(name).second) AddRepeatedValues(f, node, message);
      } else if (!f->is_repeated()) {
        SetSingularField(f, node, message);
      }
    }
  }
  handled.clear();
  if (node.children) {
    for (const auto& [key, child] : *node.children) {
      const FieldDescriptor* f = d->FindFieldByName(key);
      if (!f) continue;
      // Each key once: a singular sub-message filled again would repeat its repeated fields.
      if (!handled.insert(key).second) continue;
      // The Add methods walk all children under the key themselves, which is another reason to
      // visit a key once: three children visited three times would give nine elements.
      if (HasMarker(key) || f->is_repeated()) {
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
          AddRepeatedMessages(f, node, message);
        else
          AddRepeatedValues(f, node, message);
      } else {
        SetSingularField(f, node, message);
      }
    }
  }
}

void MessageNodeMapper::SetSingularField(const FieldDescriptor* f, const DataNode& node,
                                         Message* message) const {
  if (f->type() == FieldDescriptor::TYPE_GROUP) return;
  const Reflection* r = message->GetReflection();
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (!node.children) return;
    // Several children under a singular field's name all fill the same sub-message, so a later one
    // overwrites the scalars of an earlier one. With no child of that name MutableMessage is not
    // called and the field stays unset.
    auto range = node.children->equal_range(f->name());
    for (auto it = range.first; it != range.second; ++it)
      NodeToMessage(*it->second, r->MutableMessage(message, f));
    return;
  }
  // Undoes the scaling in FieldToNode: "1500999" gives 1500 and "-1999" gives -1. Text that is not
  // a number gives 0.
  if (IsTime(f)) {
    // Truncated toward zero, as the store reads its times.
    r->SetInt64(message, f,
                ParseNumber<long long>(AttributeOrEmpty(node, f->name())) / kMillisecondsPerSecond);
    return;
  }
  StoreScalar(message, r, f, AttributeOrEmpty(node, f->name()));
}

void MessageNodeMapper::AddRepeatedValues(const FieldDescriptor* f, const DataNode& node,
                                          Message* message) const {
  // The repeated test has to precede the Add calls, as protobuf reflection aborts the process when
  // one is used on a singular field.
  if (!node.children || !f->is_repeated() || f->type() == FieldDescriptor::TYPE_GROUP) return;
  // The attribute loop in NodeToMessage calls this without looking at the field's type, so
  // messages are passed on here.
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    AddRepeatedMessages(f, node, message);
    return;
  }
  const Reflection* r = message->GetReflection();
  auto range = node.children->equal_range(f->name());
  // Each value is read by itself: one that does not parse does not spoil the next.
  for (auto it = range.first; it != range.second; ++it)
    StoreScalar(message, r, f, AttributeOrEmpty(*it->second, f->name()));
}

void MessageNodeMapper::AddRepeatedMessages(const FieldDescriptor* f, const DataNode& node,
                                            Message* message) const {
  if (!node.children || !f->is_repeated() || f->type() == FieldDescriptor::TYPE_GROUP) return;
  const Reflection* r = message->GetReflection();
  auto range = node.children->equal_range(f->name());
  // Each child makes a new element, even one without attributes or children of its own. The
  // elements belong to message, so nothing needs freeing here.
  for (auto it = range.first; it != range.second; ++it)
    NodeToMessage(*it->second, r->AddMessage(message, f));
}

// ---- Diagnostic dump

namespace {

// With no default case the compiler can warn when a label is not handled; the text after the
// switch is for a value outside the enum.
const char* LabelWord(const FieldDescriptor* f) {
  switch (f->label()) {
    case FieldDescriptor::LABEL_OPTIONAL: return "optional";
    case FieldDescriptor::LABEL_REQUIRED: return "required";
    case FieldDescriptor::LABEL_REPEATED: return "repeated";
  }
  return "***ERROR***";
}

// Goes by the declared type rather than the C++ type, so the listing tells sint32 and sfixed32
// from int32, and bytes from string.
const char* TypeWord(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE: return "double";
    case FieldDescriptor::TYPE_FLOAT: return "float";
    case FieldDescriptor::TYPE_INT64: return "int64";
    case FieldDescriptor::TYPE_UINT64: return "uint64";
    case FieldDescriptor::TYPE_INT32: return "int32";
    case FieldDescriptor::TYPE_FIXED64: return "fixed64";
    case FieldDescriptor::TYPE_FIXED32: return "fixed32";
    case FieldDescriptor::TYPE_BOOL: return "bool";
    case FieldDescriptor::TYPE_STRING: return "string";
    case FieldDescriptor::TYPE_GROUP: return "group";
    case FieldDescriptor::TYPE_MESSAGE: return "message";
    case FieldDescriptor::TYPE_BYTES: return "bytes";
    case FieldDescriptor::TYPE_UINT32: return "uint32";
    case FieldDescriptor::TYPE_ENUM: return "enum";
    case FieldDescriptor::TYPE_SFIXED32: return "sfixed32";
    case FieldDescriptor::TYPE_SFIXED64: return "sfixed64";
    case FieldDescriptor::TYPE_SINT32: return "sint32";
    case FieldDescriptor::TYPE_SINT64: return "sint64";
  }
  return "***ERROR***";
}

// Follows ScalarText's convention that index -1 means a singular field, but writes straight to
// out, so numbers take that stream's formatting. Times appear in seconds as the message holds
// them, because no TimeFields is consulted.
void DumpValue(const Message& m, const Reflection* r, const FieldDescriptor* f, int i,
               std::ostream& out) {
  const bool rep = i >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out << (rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      out << (rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out << (rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out << (rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      out << (rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out << (rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out << ((rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "TRUE" : "FALSE");
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      out << (rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f));
      break;
    // Shows the name beside the number, for instance "ACTIVE (2)", where the node form has the
    // number alone.
    case FieldDescriptor::CPPTYPE_ENUM: {
      const EnumValueDescriptor* e = rep ? r->GetRepeatedEnum(m, f, i) : r->GetEnum(m, f);
      out << e->name() << " (" << e->number() << ")";
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
}

// Prints the type name and then a line for each field that is set, going into singular
// sub-messages by recursion. A repeated sub-message field gets its heading only, without the
// contents of its elements.
void Dump(const Message& m, std::ostream& out) {
  out << m.GetDescriptor()->name() << "\n";
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    out << LabelWord(f) << ' ' << TypeWord(f) << ' ' << f->name() << ' ';
    if (f->is_repeated()) {
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          DumpValue(m, r, f, i, out);
          out << ' ';
        }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      out << "\n\n";
      Dump(r->GetMessage(m, f), out);
    } else {
      DumpValue(m, r, f, -1, out);
    }
    out << "\n";
  }
}

}  // namespace

void MessageNodeMapper::DumpMessage(const Message& message, std::ostream& out) {
  // Masking changes the message it is given, so it works on a copy of the same concrete type and
  // the caller's message keeps its values. Dump prints fields as it finds them, so the masking
  // must come before it.
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  TMClient::MaskSecretFields(copy.get());
  Dump(*copy, out);
}
