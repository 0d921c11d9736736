/*
 * Turns protobuf messages into DataNode trees and back through MessageNodeMapper, and pins down
 * the exact attribute texts as well as what does not survive the trip. MessageToNode builds the
 * tree inside the mapper, Root lends it out or TakeRoot hands it over, and NodeToMessage fills a
 * message from such a tree. The first tests use a schema built at run time from a text descriptor,
 * so fields are set and read by reflection alone. A parameterised suite then sends the registered
 * sync records through the same round trip, with every value made up by a recursive filler. The
 * last test looks at the text dump of a message and its masking.
 */
#include "sync/MessageNodeMapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "cloud/WireSchema.h"

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::DynamicMessageFactory;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;

namespace {

// A message with every kind of field the mapper distinguishes.
constexpr const char* kProbeFile = R"pb(
  name: "probe.proto" package: "probe" syntax: "proto2"
  enum_type { name: "Colour" value { name: "RED" number: 1 } value { name: "BLUE" number: 2 }
              value { name: "MINUS" number: -3 } }
  message_type {
    name: "Inner"
    field { name: "label" number: 1 label: LABEL_REQUIRED type: TYPE_STRING }
    field { name: "count" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "tags" number: 3 label: LABEL_REPEATED type: TYPE_STRING }
  }
  message_type {
    name: "Probe"
    field { name: "d" number: 1 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    field { name: "f" number: 2 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    field { name: "i64" number: 3 label: LABEL_OPTIONAL type: TYPE_INT64 }
    field { name: "s64" number: 4 label: LABEL_OPTIONAL type: TYPE_SINT64 }
    field { name: "sf64" number: 5 label: LABEL_OPTIONAL type: TYPE_SFIXED64 }
    field { name: "u64" number: 6 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    field { name: "fx64" number: 7 label: LABEL_OPTIONAL type: TYPE_FIXED64 }
    field { name: "i32" number: 8 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "s32" number: 9 label: LABEL_OPTIONAL type: TYPE_SINT32 }
    field { name: "sf32" number: 10 label: LABEL_OPTIONAL type: TYPE_SFIXED32 }
    field { name: "u32" number: 11 label: LABEL_OPTIONAL type: TYPE_UINT32 }
    field { name: "fx32" number: 12 label: LABEL_OPTIONAL type: TYPE_FIXED32 }
    field { name: "b" number: 13 label: LABEL_OPTIONAL type: TYPE_BOOL }
    field { name: "s" number: 14 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "raw" number: 15 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "colour" number: 16 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".probe.Colour" }
    field { name: "pids" number: 17 label: LABEL_REPEATED type: TYPE_INT32 }
    field { name: "titles" number: 18 label: LABEL_REPEATED type: TYPE_STRING }
    field { name: "flags" number: 19 label: LABEL_REPEATED type: TYPE_BOOL }
    field { name: "inner" number: 20 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".probe.Inner" }
    field { name: "inners" number: 21 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".probe.Inner" }
    field { name: "colours" number: 22 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".probe.Colour" }
    field { name: "blob" number: 23 label: LABEL_OPTIONAL type: TYPE_GROUP type_name: ".probe.Probe.Blob" }
    field { name: "payload" number: 25 label: LABEL_REPEATED type: TYPE_BYTES }
    nested_type { name: "Blob" field { name: "x" number: 24 label: LABEL_OPTIONAL type: TYPE_INT32 } }
  }
)pb";

// Gives each test its own descriptor pool and message factory. Messages made by New depend on
// both, so they must not outlive the fixture; as locals of the test body they do not.
class MapperTest : public ::testing::Test {
 protected:
  // The checks are EXPECT because the ASSERT macros return from the function and cannot be used in
  // a constructor.
  MapperTest() {
    FileDescriptorProto proto;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(kProbeFile, &proto));
    // BuildFile returns null when the descriptor is inconsistent, for example when a type_name
    // does not resolve.
    file = pool.BuildFile(proto);
    EXPECT_NE(file, nullptr);
  }

  // The type has to be a full name with its package, such as "probe.Inner"; for an unknown name
  // the pool returns null, which GetPrototype cannot work with.
  std::unique_ptr<Message> New(const char* type = "probe.Probe") {
    return std::unique_ptr<Message>(factory.GetPrototype(pool.FindMessageTypeByName(type))->New());
  }
  // Returns null for a name the message does not have, so a typing error in a test shows up as a
  // crash in the reflection call.
  const FieldDescriptor* F(const Message& m, const char* name) {
    return m.GetDescriptor()->FindFieldByName(name);
  }
  // The node of one message, taken from a fresh converter.
  std::unique_ptr<DataNode> ToNode(const Message& m) {
    MessageNodeMapper mapper;
    // The null parent makes the result the root of the tree. TakeRoot then moves it out, so the
    // node outlives this local mapper. The result is null if the message lacks a required field.
    mapper.MessageToNode(m, nullptr, "");
    return mapper.TakeRoot();
  }
  // The marker stands for a missing map as well as a missing key, which keeps both apart from an
  // attribute whose text is empty.
  std::string Attr(const DataNode& node, const std::string& name) {
    if (!node.attributes || !node.attributes->count(name)) return "<absent>";
    return node.attributes->at(name);
  }
  // A Probe read back from a node with the single attribute name=text.
  std::unique_ptr<Message> FromAttribute(const std::string& name, const std::string& text) {
    // The node is built by hand so that it can hold texts the mapper itself never writes, such as
    // "  42abc".
    DataNode node("Probe");
    node.attributes = std::make_unique<DataNode::AttributeMap>();
    (*node.attributes)[name] = text;
    auto m = New();
    MessageNodeMapper().NodeToMessage(node, m.get());
    return m;
  }

  DescriptorPool pool;
  // Holds a pointer to the pool, so it is declared after it and destroyed before it.
  DynamicMessageFactory factory{&pool};
  const FileDescriptor* file = nullptr;
};

// Fixes the text written for each scalar kind. Floating-point values keep six significant digits,
// so 2.718281828 becomes "2.71828" and 1e6 becomes "1e+06". Bools are written in capitals, and
// enums as their number, not their name.
TEST_F(MapperTest, TextForms) {
  struct Row {
    const char* field;
    std::function<void(Message*, const Reflection*, const FieldDescriptor*)> set;
    // A std::string rather than a C string, because the bytes row contains a NUL that would
    // otherwise end the text.
    std::string text;
  };
  // In the bytes row the literal is split before "a", since a is a hex digit and would be read as
  // part of the \xFF escape. The explicit length 3 keeps the leading NUL.
  const Row rows[] = {
      // clang-format off
      {"d", [](auto m, auto r, auto f) { r->SetDouble(m, f, 0.1); }, "0.1"},
      {"d", [](auto m, auto r, auto f) { r->SetDouble(m, f, 1e6); }, "1e+06"},
      {"d", [](auto m, auto r, auto f) { r->SetDouble(m, f, 2.718281828); }, "2.71828"},
      {"d", [](auto m, auto r, auto f) { r->SetDouble(m, f, -12.5); }, "-12.5"},
      {"f", [](auto m, auto r, auto f) { r->SetFloat(m, f, 0.1f); }, "0.1"},
      {"f", [](auto m, auto r, auto f) { r->SetFloat(m, f, 9.99f); }, "9.99"},
      {"i64", [](auto m, auto r, auto f) { r->SetInt64(m, f, INT64_MIN); }, "-9223372036854775808"},
      {"s64", [](auto m, auto r, auto f) { r->SetInt64(m, f, -42); }, "-42"},
      {"sf64", [](auto m, auto r, auto f) { r->SetInt64(m, f, 7); }, "7"},
      {"u64", [](auto m, auto r, auto f) { r->SetUInt64(m, f, UINT64_MAX); }, "18446744073709551615"},
      {"fx64", [](auto m, auto r, auto f) { r->SetUInt64(m, f, 1ULL << 63); }, "9223372036854775808"},
      {"i32", [](auto m, auto r, auto f) { r->SetInt32(m, f, -1); }, "-1"},
      {"s32", [](auto m, auto r, auto f) { r->SetInt32(m, f, INT32_MIN); }, "-2147483648"},
      {"sf32", [](auto m, auto r, auto f) { r->SetInt32(m, f, 0); }, "0"},
      {"u32", [](auto m, auto r, auto f) { r->SetUInt32(m, f, UINT32_MAX); }, "4294967295"},
      {"fx32", [](auto m, auto r, auto f) { r->SetUInt32(m, f, 5); }, "5"},
      {"b", [](auto m, auto r, auto f) { r->SetBool(m, f, true); }, "TRUE"},
      {"b", [](auto m, auto r, auto f) { r->SetBool(m, f, false); }, "FALSE"},
      {"s", [](auto m, auto r, auto f) { r->SetString(m, f, "caf\xC3\xA9 <&>\""); }, "caf\xC3\xA9 <&>\""},
      {"raw", [](auto m, auto r, auto f) { r->SetString(m, f, std::string("\0\xFF" "a", 3)); },
       std::string("\0\xFF" "a", 3)},
      {"colour", [](auto m, auto r, auto f) { r->SetEnumValue(m, f, 2); }, "2"},
      {"colour", [](auto m, auto r, auto f) { r->SetEnumValue(m, f, -3); }, "-3"},
      // clang-format on
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.field) + " -> " + row.text);
    auto m = New();
    row.set(m.get(), m->GetReflection(), F(*m, row.field));
    auto node = ToNode(*m);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name, "Probe");
    ASSERT_TRUE(node->attributes);
    // One field set, one attribute: unset fields leave no trace. Presence counts and not the
    // value, so the row that sets sf32 to 0 still yields "0".
    EXPECT_EQ(node->attributes->size(), 1u);
    EXPECT_EQ(Attr(*node, row.field), row.text);
    EXPECT_FALSE(node->children);
  }
  // A message without fields has no attribute map at all.
  EXPECT_FALSE(ToNode(*New())->attributes);
}

// Fixes how attribute text is read into single fields, including text that is no proper value. The
// outcome is turned back into text by the mapper, so the expected column is in the written form:
// "1" read into a bool is expected as "TRUE".
TEST_F(MapperTest, ParseRules) {
  struct Row {
    const char* field;
    std::string text;
    std::string expected;  // the field's text after reading, "<unset>" when not set
  };
  // Numbers skip leading blanks and stop at the first character that does not fit, so "12 34"
  // gives 12. Text without digits and values out of range both give 0, not the nearest limit. For
  // u32, "-5" becomes 2^32 - 5 = 4294967291. Of the bool texts listed, the empty one, "0" and the
  // three spellings of false read as false; even "no" reads as true.
  const Row rows[] = {
      {"i32", "  42abc", "42"},
      {"i32", "-17", "-17"},
      {"i32", "abc", "0"},
      {"i32", "", "0"},
      {"i32", "99999999999", "0"},  // out of range
      {"u32", "-5", "4294967291"},  // a minus wraps
      {"u32", "4294967296", "0"},
      {"i64", "-9223372036854775808", "-9223372036854775808"},
      {"u64", "18446744073709551615", "18446744073709551615"},
      {"fx64", "12 34", "12"},
      {"d", " 2.5e3x", "2500"},
      {"d", "2.71828", "2.71828"},
      {"d", "nope", "0"},
      {"f", "0.1", "0.1"},
      {"b", "", "FALSE"},
      {"b", "0", "FALSE"},
      {"b", "false", "FALSE"},
      {"b", "False", "FALSE"},
      {"b", "FALSE", "FALSE"},
      {"b", "TRUE", "TRUE"},
      {"b", "1", "TRUE"},
      {"b", "no", "TRUE"},
      {"colour", "2", "2"},
      {"colour", "7", "<unset>"},      // not a value of the enum
      {"colour", "4294967293", "-3"},  // read unsigned, taken as signed bits
      {"s", " keep  spaces ", " keep  spaces "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.field) + " <- '" + row.text + "'");
    auto m = FromAttribute(row.field, row.text);
    const FieldDescriptor* f = F(*m, row.field);
    if (row.expected == "<unset>") {
      // Unset is not the same as 0 here: an unknown enum number leaves the field untouched,
      // whereas an unreadable number such as "abc" sets it to 0 and passes the HasField check
      // below.
      EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
      continue;
    }
    ASSERT_TRUE(m->GetReflection()->HasField(*m, f));
    EXPECT_EQ(Attr(*ToNode(*m), row.field), row.expected);
  }
}

// Repeated fields take two forms in a node. Numbers and bools become attributes with an index,
// such as "pids_0", while texts and bytes become one child node per value.
TEST_F(MapperTest, RepeatedFields) {
  auto m = New();
  const Reflection* r = m->GetReflection();
  r->AddInt32(m.get(), F(*m, "pids"), 7);
  r->AddInt32(m.get(), F(*m, "pids"), 9);
  r->AddString(m.get(), F(*m, "titles"), "A");
  r->AddString(m.get(), F(*m, "titles"), "B");
  // Two bytes, a NUL and an x; the length has to be given or the string would be empty.
  r->AddString(m.get(), F(*m, "payload"), std::string("\0x", 2));
  for (bool b : {true, false}) r->AddBool(m.get(), F(*m, "flags"), b);
  auto node = ToNode(*m);
  EXPECT_EQ(Attr(*node, "pids_0"), "7");
  EXPECT_EQ(Attr(*node, "pids_1"), "9");
  EXPECT_EQ(Attr(*node, "flags_0"), "TRUE");
  EXPECT_EQ(Attr(*node, "flags_1"), "FALSE");
  ASSERT_TRUE(node->children);
  // The children are found under the plain field name, while the child node itself is named with
  // the prefix "tmr_". Their order has to match the order of adding, because reading back relies
  // on it to restore the field.
  auto titles = node->children->equal_range("titles");
  std::vector<std::string> seen;
  for (auto it = titles.first; it != titles.second; ++it) {
    EXPECT_EQ(it->second->name, "tmr_titles");
    seen.push_back(Attr(*it->second, "titles"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));

  // Back: the indexed keys name no field, so repeated numbers and bools are not read back;
  // repeated texts are.
  auto back = New();
  MessageNodeMapper().NodeToMessage(*node, back.get());
  EXPECT_EQ(back->GetReflection()->FieldSize(*back, F(*back, "pids")), 0);
  EXPECT_EQ(back->GetReflection()->FieldSize(*back, F(*back, "flags")), 0);
  ASSERT_EQ(back->GetReflection()->FieldSize(*back, F(*back, "titles")), 2);
  EXPECT_EQ(back->GetReflection()->GetRepeatedString(*back, F(*back, "titles"), 0), "A");
  EXPECT_EQ(back->GetReflection()->GetRepeatedString(*back, F(*back, "titles"), 1), "B");
  EXPECT_EQ(back->GetReflection()->GetRepeatedString(*back, F(*back, "payload"), 0),
            std::string("\0x", 2));
}

TEST_F(MapperTest, RepeatedValuesFromChildren) {
  // Repeated bools read false only for "FALSE"; each value parses by itself.
  DataNode node("Probe");
  // Builds the form the mapper writes for repeated texts: a child under the field's name holding
  // one attribute of that same name. Reading accepts this form for bools, enums and numbers too.
  auto add = [&](const char* field, const std::string& text) {
    auto child = std::make_unique<DataNode>(std::string("tmr_") + field);
    child->attributes = std::make_unique<DataNode::AttributeMap>();
    (*child->attributes)[field] = text;
    node.AddChild(field, std::move(child));
  };
  // The texts "false", "0" and the empty one come out true here, although the same texts read as
  // false in a single bool field; compare ParseRules.
  for (const char* t : {"FALSE", "false", "0", "", "TRUE"}) add("flags", t);
  for (const char* t : {"5", "x", "6", "2"}) add("colours", t);
  add("pids", "11");
  add("pids", "junk");
  add("pids", "12");
  auto m = New();
  MessageNodeMapper().NodeToMessage(node, m.get());
  const Reflection* r = m->GetReflection();
  ASSERT_EQ(r->FieldSize(*m, F(*m, "flags")), 5);
  EXPECT_FALSE(r->GetRepeatedBool(*m, F(*m, "flags"), 0));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(r->GetRepeatedBool(*m, F(*m, "flags"), i)) << i;
  // 5 and 6 are no colour, "x" reads 0 (no colour either): only 2 is added.
  ASSERT_EQ(r->FieldSize(*m, F(*m, "colours")), 1);
  EXPECT_EQ(r->GetRepeatedEnumValue(*m, F(*m, "colours"), 0), 2);
  // An unreadable number keeps its place as 0, so the values after it do not move up. That differs
  // from the enum case above, where an unknown value is dropped and the list gets shorter.
  ASSERT_EQ(r->FieldSize(*m, F(*m, "pids")), 3);
  EXPECT_EQ(r->GetRepeatedInt32(*m, F(*m, "pids"), 0), 11);
  EXPECT_EQ(r->GetRepeatedInt32(*m, F(*m, "pids"), 1), 0);
  EXPECT_EQ(r->GetRepeatedInt32(*m, F(*m, "pids"), 2), 12);
}

// Follows one mapper through several conversions: nested messages, a second message hung under the
// existing root, and one that lacks a required field.
TEST_F(MapperTest, SubMessagesRootAndRequiredFields) {
  auto m = New();
  const Reflection* r = m->GetReflection();
  Message* inner = r->MutableMessage(m.get(), F(*m, "inner"));
  inner->GetReflection()->SetString(inner, F(*inner, "label"), "one");
  for (const char* label : {"x", "y"}) {
    Message* e = r->AddMessage(m.get(), F(*m, "inners"));
    e->GetReflection()->SetString(e, F(*e, "label"), label);
  }
  // MutableMessage creates the group on the first call and returns the same object on the second,
  // so x is set in the one that m holds.
  r->MutableMessage(m.get(), F(*m, "blob"))
      ->GetReflection()
      ->SetInt32(r->MutableMessage(m.get(), F(*m, "blob")),
                 F(r->GetMessage(*m, F(*m, "blob")), "x"), 3);

  MessageNodeMapper mapper;
  mapper.MessageToNode(*m, nullptr, "");
  // Root only lends the pointer; the mapper still owns the tree and has to live until the last use
  // of root below.
  DataNode* root = mapper.Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name, "Probe");
  ASSERT_TRUE(root->children);
  EXPECT_EQ(root->children->count("inner"), 1u);
  EXPECT_EQ(root->children->count("inners"), 2u);
  EXPECT_EQ(root->children->count("blob"), 0u);  // groups are not mapped
  auto inners = root->children->equal_range("inners");
  EXPECT_EQ(inners.first->second->name, "Inner");
  EXPECT_EQ(Attr(*inners.first->second, "label"), "x");
  EXPECT_EQ(Attr(*std::next(inners.first)->second, "label"), "y");

  // A nested conversion under a given parent keeps the first root; an empty key uses the name.
  auto other = New("probe.Inner");
  other->GetReflection()->SetString(other.get(), F(*other, "label"), "z");
  // With a parent given, the new node becomes its child instead of a root. The key is the message
  // name "Inner", which is distinct from the field key "inner".
  mapper.MessageToNode(*other, root, "");
  EXPECT_EQ(mapper.Root(), root);
  EXPECT_EQ(root->children->count("Inner"), 1u);

  // Missing required field: no node, the parent gets no child.
  auto broken = New("probe.Inner");
  // Setting count makes the message non-empty but leaves the required label unset, which is the
  // reason it is refused.
  broken->GetReflection()->SetInt32(broken.get(), F(*broken, "count"), 1);
  mapper.MessageToNode(*broken, root, "inners");
  EXPECT_EQ(root->children->count("inners"), 2u);
  MessageNodeMapper fresh;
  fresh.MessageToNode(*broken, nullptr, "");
  // Without a parent the same refusal shows as a null root, so callers have to check for null
  // before using it.
  EXPECT_EQ(fresh.Root(), nullptr);

  auto back = New();
  // By now the root also holds the child "Inner". No field has that name, so it is skipped, and
  // inners still comes back with two entries.
  mapper.NodeToMessage(*root, back.get());
  EXPECT_EQ(back->GetReflection()->GetMessage(*back, F(*back, "inner")).DebugString(),
            inner->DebugString());
  EXPECT_EQ(back->GetReflection()->FieldSize(*back, F(*back, "inners")), 2);
  EXPECT_FALSE(back->GetReflection()->HasField(*back, F(*back, "blob")));
}

TEST_F(MapperTest, UnknownNamesAreSkipped) {
  DataNode node("Probe");
  node.attributes = std::make_unique<DataNode::AttributeMap>();
  (*node.attributes)["nosuchfield"] = "1";
  (*node.attributes)["i32"] = "5";
  node.AddChild("nosuchchild", std::make_unique<DataNode>("Inner"));
  auto m = New();
  MessageNodeMapper().NodeToMessage(node, m.get());
  // The short text lists every field that is set, so equality shows both that i32 was read and
  // that the unknown names set nothing.
  EXPECT_EQ(m->ShortDebugString(), "i32: 5");
}

// Every record the sync exchanges carry, filled with a value in every field, must come back
// from its node unchanged.
class SyncRecordRoundTrip : public ::testing::TestWithParam<std::string> {};

// Counts on across all records and is never reset, so numbers and texts differ from field to field
// and a value landing in the wrong field is noticed. The values a record gets therefore depend on
// which tests ran before it in the process.
int fillCounter = 0;

// Sets every field of the message by reflection and descends into sub-messages. Repeated fields
// get two entries, so that loss or reordering can show.
void Fill(Message* m, int depth) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int count = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const int n = ++fillCounter;
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // Ends the descent for message types that contain themselves: optional and repeated
          // sub-messages are filled down to depth 5 and no further. Required ones are filled at
          // any depth, since the mapper would otherwise refuse the whole record.
          if (depth > 4 && !f->is_required()) break;
          Fill(rep ? r->AddMessage(m, f) : r->MutableMessage(m, f), depth + 1);
          break;
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string v = f->name() + "-" + std::to_string(n);
          // Adds a NUL and bytes that are not valid text, so a bytes field cut at the NUL or
          // treated as text would fail the comparison.
          if (f->type() == FieldDescriptor::TYPE_BYTES) v += std::string("\0\x01\xFE", 3);
          rep ? r->AddString(m, f, v) : r->SetString(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT64: {
          // Too large for 32 bits and of alternating sign, so a narrowed value or a lost minus
          // shows: n = 3 gives -1700000000003.
          int64_t v = (n % 2 ? -1 : 1) * (1700000000000LL + n);
          rep ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
          // Lies above the signed range, so reading it as a signed number would not give it back.
          uint64_t v = UINT64_MAX - n;
          rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT32: {
          int32_t v = (n % 2 ? -1 : 1) * (100000 + n);
          rep ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
          uint32_t v = UINT32_MAX - n;
          rep ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_DOUBLE:
          // Six significant digits hold every multiple of 0.25 up to 9999.75, that is n = 39999.
          // Beyond that a value such as 10000.25 would be rounded in the text and no longer
          // compare equal.
          rep ? r->AddDouble(m, f, 0.25 * n) : r->SetDouble(m, f, 0.25 * n);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:  // prices and ratings: six digits hold them
          rep ? r->AddFloat(m, f, 4.5f) : r->SetFloat(m, f, 19.99f);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          rep ? r->AddBool(m, f, n % 2) : r->SetBool(m, f, n % 2);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          const EnumDescriptor* e = f->enum_type();
          // Picks by position in the enum's list, not by number, so the value is valid even where
          // the numbers have gaps: n = 7 with three values takes position 1. An unknown number
          // would be dropped on reading.
          const auto* v = e->value(n % e->value_count());
          rep ? r->AddEnum(m, f, v) : r->SetEnum(m, f, v);
          break;
        }
      }
    }
  }
}

// Sends one filled record through the mapper and back. A record that gained a repeated number or
// bool would fail here, because those are written with indexed keys that are not read back.
TEST_P(SyncRecordRoundTrip, EveryFieldComesBack) {
  // The schema has to be registered before the generated pool is asked for a record by name.
  TMClient::EnsureWireSchemaRegistered();
  const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(GetParam());
  ASSERT_NE(d, nullptr) << GetParam();
  const Message* prototype = MessageFactory::generated_factory()->GetPrototype(d);
  std::unique_ptr<Message> original(prototype->New());
  Fill(original.get(), 0);
  // Checked first because the mapper returns no node for a message with a required field missing,
  // which would hide the real cause.
  ASSERT_TRUE(original->IsInitialized());

  MessageNodeMapper mapper;
  mapper.MessageToNode(*original, nullptr, "");
  std::unique_ptr<DataNode> node = mapper.TakeRoot();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->name, d->name());

  std::unique_ptr<Message> back(prototype->New());
  mapper.NodeToMessage(*node, back.get());
  MessageDifferencer differ;
  std::string report;
  differ.ReportDifferencesToString(&report);
  // The comparison also takes presence into account, so a field that was set to false or 0 and got
  // lost counts as a difference. The report names the fields that differ.
  EXPECT_TRUE(differ.Compare(*original, *back)) << report;
}

// The sync records: every message of the two sync schema files, and the list records the list
// category carries.
std::vector<std::string> SyncRecordNames() {
  // Needed here as well, since this function already runs while the parameterised tests are being
  // registered, before any test body.
  TMClient::EnsureWireSchemaRegistered();
  std::vector<std::string> names;
  for (const char* file : {"sync/sync.proto", "sync/sync2.proto"}) {
    const FileDescriptor* fd = DescriptorPool::generated_pool()->FindFileByName(file);
    // A schema file that is not found only makes the list shorter, without an error;
    // AllRecordsFound below turns that into a failure.
    if (!fd) continue;
    // Lists top-level messages only. Nested types are covered when Fill reaches them through a
    // field.
    for (int i = 0; i < fd->message_type_count(); ++i)
      names.push_back(fd->message_type(i)->full_name());
  }
  names.push_back("community.ListSyncV1");
  names.push_back("community.ListItemSyncV1");
  return names;
}

INSTANTIATE_TEST_SUITE_P(AllSyncRecords, SyncRecordRoundTrip,
                         ::testing::ValuesIn(SyncRecordNames()), [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "tmsync.LibraryV2" becomes "tmsync_LibraryV2".
                           std::string name = info.param;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(SyncRecordSchema, AllRecordsFound) {
  // Guards the table above against a renamed schema file.
  std::vector<std::string> names = SyncRecordNames();
  for (const char* needed :
       {"tmsync.AnnotationV1", "tmsync.BookMarkV1", "tmsync.ReadPositionV1", "tmsync.LibraryV2",
        "tmsync.LibraryItemStateV2", "tmsync.LendRequestV1", "tmsync.SyncResponseV1",
        "community.ListSyncV1"})
    EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end()) << needed;
}

TEST(MessageDump, ListsFieldsWithSecretsMasked) {
  TMClient::EnsureWireSchemaRegistered();
  const Descriptor* d =
      DescriptorPool::generated_pool()->FindMessageTypeByName("account.CreateAccountRequestV1");
  ASSERT_NE(d, nullptr);
  std::unique_ptr<Message> m(MessageFactory::generated_factory()->GetPrototype(d)->New());
  // The two secrets are distinctive texts, so finding either one anywhere in the dump can only
  // mean it was not masked.
  m->GetReflection()->SetString(m.get(), d->FindFieldByName("password"), "hunter2-secret");
  m->GetReflection()->SetString(m.get(), d->FindFieldByName("securityAnswer"), "my-first-pet");
  m->GetReflection()->SetInt32(m.get(), d->FindFieldByName("securityQuestionId"), 4);
  std::ostringstream out;
  MessageNodeMapper::DumpMessage(*m, out);
  std::string text = out.str();
  // Searching backwards from position 0 can match only at the start, so this checks that the dump
  // begins with the message name.
  EXPECT_EQ(text.rfind("CreateAccountRequestV1\n", 0), 0u) << text;
  // Each field line has the form label, type, name, value. An ordinary number next to the secrets
  // stays readable.
  EXPECT_NE(text.find("required int32 securityQuestionId 4\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("my-first-pet"), std::string::npos) << text;
}

}  // namespace
