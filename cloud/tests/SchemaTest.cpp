// The generated wire schema against the schema tables: a golden dump of every file, message,
// field and enum, plus behaviour the tables imply (defaults, negative and unknown enum values).
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/CloudCommands.h"
#include "cloud/WireMessage.h"
#include "cloud/WireSchema.h"
#include "cloud/external/common/Common.pb.h"
#include "cloud/external/community/CommunityList.pb.h"
#include "cloud/external/envelope/envelope.pb.h"
#include "cloud/external/notification/notification.pb.h"
#include "cloud/external/product/ProductInfo.pb.h"
#include "cloud/external/product/ProductInfoV2.pb.h"
#include "cloud/external/sync/sync.pb.h"
#include "cloud/external/sync/sync2.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Checks the compiled protobuf schema through its descriptors and through real messages.
// DumpSchema walks the files listed here and renders them as text, which one test compares line by
// line with a stored golden file. Other tests check hand-picked fields, defaults, enum handling on
// the wire and the command table that names request and reply types. The order of this list is the
// order of the dump, so moving an entry breaks the golden comparison even when the schema is
// unchanged.
const std::vector<std::string> kFiles = {
    "common/Common.proto",       "notification/notification.proto",
    "envelope/envelope.proto",   "accounts/Account.proto",
    "accounts/Device.proto",     "accounts/LumoStudy.proto",
    "accounts/Purchase.proto",   "accounts/Lending.proto",
    "product/ProductInfo.proto", "product/ProductInfoV2.proto",
    "extras/extras.proto",       "sync/sync.proto",
    "sync/sync2.proto",          "community/CommunityList.proto",
    "community/TMTinyUrl.proto",
};

// Registration has to come first, because the lookup finds only files that the generated pool
// knows about. An unknown name gives null. The pool owns the descriptor, so callers must not
// delete it.
const FileDescriptor* File(const std::string& name) {
  TMClient::EnsureWireSchemaRegistered();
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Takes the full name with its package, such as "envelope.EnvelopeRequestV1", matched exactly and
// with case. Returns null when there is no such message.
const Descriptor* Message(const std::string& fullName) {
  TMClient::EnsureWireSchemaRegistered();
  return DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
}

const char* Label(const FieldDescriptor* f) {
  switch (f->label()) {
    case FieldDescriptor::LABEL_REQUIRED: return "required";
    case FieldDescriptor::LABEL_OPTIONAL: return "optional";
    default: return "repeated";
  }
}

// Builds one dump line: number, name, label, type and, if one is declared, the default. The
// payload field of EnvelopeRequestV1 comes out as "  3 payload optional bytes". Any change to this
// format requires a new golden file.
std::string DumpField(const FieldDescriptor* f) {
  std::ostringstream s;
  s << "  " << f->number() << " " << f->name() << " " << Label(f) << " ";
  if (f->type() == FieldDescriptor::TYPE_MESSAGE || f->type() == FieldDescriptor::TYPE_GROUP)
    s << "message ." << f->message_type()->full_name();
  else if (f->type() == FieldDescriptor::TYPE_ENUM)
    s << "enum ." << f->enum_type()->full_name();
  else
    s << f->type_name();
  // True only for a default written in the schema, not for the implicit zero or first enum value.
  // Enum and bool defaults are printed by value; for other types the question mark records only
  // that a default exists.
  if (f->has_default_value()) {
    s << " default=";
    if (f->type() == FieldDescriptor::TYPE_ENUM)
      s << f->default_value_enum()->name();
    else if (f->type() == FieldDescriptor::TYPE_BOOL)
      s << (f->default_value_bool() ? "true" : "false");
    else
      s << "?";
  }
  return s.str();
}

// Prints, for each file, a header with its imports, then its messages with their fields, then its
// enums on one line each. It visits top-level types only; FilesCountsAndOptions checks that no
// message has nested ones, which would otherwise go unnoticed here.
std::string DumpSchema() {
  std::ostringstream s;
  for (const auto& name : kFiles) {
    const FileDescriptor* file = File(name);
    // An unregistered file becomes a line of text instead of a null dereference, so the golden
    // comparison fails with a readable difference.
    if (!file) {
      s << "missing file " << name << "\n";
      continue;
    }
    s << "file " << file->name() << " package " << file->package() << " imports ";
    if (file->dependency_count() == 0) s << "-";
    // Puts a comma before each import but the first; a file without imports shows a dash instead.
    for (int i = 0; i < file->dependency_count(); ++i)
      s << (i ? "," : "") << file->dependency(i)->name();
    s << "\n";
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* m = file->message_type(i);
      s << "message ." << m->full_name() << " fields " << m->field_count() << "\n";
      for (int k = 0; k < m->field_count(); ++k) s << DumpField(m->field(k)) << "\n";
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor* e = file->enum_type(i);
      s << "enum ." << e->full_name();
      for (int k = 0; k < e->value_count(); ++k)
        s << " " << e->value(k)->name() << "=" << e->value(k)->number();
      s << "\n";
    }
  }
  return s.str();
}

// getline drops the line ends and yields no extra empty line after a final newline, so it does not
// matter whether the golden file ends with one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(WireSchema, MatchesTheGoldenDump) {
  std::ifstream in(std::string(LUMO_CLOUD_TEST_DATA) + "/schema.golden");
  ASSERT_TRUE(in) << "golden file missing";
  std::stringstream golden;
  golden << in.rdbuf();
  auto want = Lines(golden.str());
  auto got = Lines(DumpSchema());
  // Compares only the part both sides have and stops at the first mismatch, since one inserted
  // line would make the following ones differ too. The reported number counts from 1, like an
  // editor.
  for (size_t i = 0; i < std::min(want.size(), got.size()); ++i)
    ASSERT_EQ(got[i], want[i]) << "first difference at line " << i + 1;
  // Catches lines missing or added at the very end, which the loop above does not reach.
  EXPECT_EQ(got.size(), want.size());
}

// Covers what the dump does not print: syntax, options, services, extensions and nested types. The
// two totals are sums over kFiles, so they change whenever a top-level message or enum is added or
// removed.
TEST(WireSchema, FilesCountsAndOptions) {
  int messages = 0, enums = 0;
  for (const auto& name : kFiles) {
    const FileDescriptor* f = File(name);
    // A missing file ends the test here, because the following lines dereference the descriptor.
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2) << name;
    EXPECT_EQ(f->options().optimize_for(), google::protobuf::FileOptions::SPEED) << name;
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    messages += f->message_type_count();
    enums += f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) {
      EXPECT_EQ(f->message_type(i)->nested_type_count(), 0);
      EXPECT_EQ(f->message_type(i)->enum_type_count(), 0);
    }
  }
  EXPECT_EQ(messages, 216);
  EXPECT_EQ(enums, 21);
}

// Hand-picked rows of the tables, including the irregular names and the gaps.
TEST(WireSchema, RepresentativeFields) {
  // fieldCount is the size of the whole message, while number is the tag of the one field
  // examined. The two are independent: GetGiftCardRequestV1 has a single field, and its number is
  // 2.
  struct Row {
    const char* message;
    int fieldCount;
    int number;
    const char* name;
    FieldDescriptor::Label label;
    FieldDescriptor::Type type;
  };
  const auto REQ = FieldDescriptor::LABEL_REQUIRED, OPT = FieldDescriptor::LABEL_OPTIONAL,
             REP = FieldDescriptor::LABEL_REPEATED;
  const Row rows[] = {
      {"envelope.EnvelopeRequestV1", 6, 3, "payload", OPT, FieldDescriptor::TYPE_BYTES},
      {"envelope.AuthRequestV1", 3, 1, "deviceCheck", REQ, FieldDescriptor::TYPE_MESSAGE},
      {"envelope.AccountCheckV1", 2, 1, "accountId", REQ, FieldDescriptor::TYPE_INT64},
      {"notification.addnotificationV1", 2, 4, "description", OPT, FieldDescriptor::TYPE_STRING},
      {"notification.notificationV1", 4, 1, "category", REQ, FieldDescriptor::TYPE_ENUM},
      {"commons.DeviceV1", 12, 10, "deviceId", OPT, FieldDescriptor::TYPE_INT64},
      {"account.CreateAccountRequestV1", 8, 5, "securityQuestionId", REQ,
       FieldDescriptor::TYPE_INT32},
      {"account.GetGiftCardRequestV1", 1, 2, "showAll", OPT, FieldDescriptor::TYPE_BOOL},
      {"account.PaymentTypeV1", 11, 9, "default", OPT, FieldDescriptor::TYPE_INT32},
      {"account.AddressV1", 13, 1, "address1", REQ, FieldDescriptor::TYPE_STRING},
      {"productinfo.ProductV2", 56, 55, "promotionId", OPT, FieldDescriptor::TYPE_STRING},
      {"productinfo.ProductV1", 39, 7, "frequency", OPT, FieldDescriptor::TYPE_ENUM},
      {"productinfo.ImageV1", 5, 5, "imageType", REQ, FieldDescriptor::TYPE_ENUM},
      {"tmsync.AnnotationV1", 18, 8, "rmsdkPostion", OPT, FieldDescriptor::TYPE_MESSAGE},
      {"tmsync.AnnotationPostitionV1", 3, 2, "length", OPT, FieldDescriptor::TYPE_STRING},
      {"tmsync.SyncItem", 6, 4, "data", OPT, FieldDescriptor::TYPE_BYTES},
      {"tmsync.SyncRequestV1", 7, 1, "category", REP, FieldDescriptor::TYPE_MESSAGE},
      {"tmsync.LibraryItemV2", 9, 1, "item", REQ, FieldDescriptor::TYPE_MESSAGE},
      {"tmsync.RentalStateInfoV1", 11, 2, "accessCode", REQ, FieldDescriptor::TYPE_INT64},
      {"community.UserListV1", 5, 2, "listName", REQ, FieldDescriptor::TYPE_STRING},
      {"community.ListSyncV1", 10, 1, "id", OPT, FieldDescriptor::TYPE_INT64},
  };
  for (const Row& r : rows) {
    // Adds the message name to any failure in this pass, which would otherwise show only the
    // shared source line.
    SCOPED_TRACE(r.message);
    const Descriptor* d = Message(r.message);
    // Besides guarding the lookups in this loop, this lets the gap checks below dereference
    // Message() directly, since the messages they name all appear in the rows.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->field_count(), r.fieldCount);
    const FieldDescriptor* f = d->FindFieldByNumber(r.number);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), r.name);
    EXPECT_EQ(f->label(), r.label);
    EXPECT_EQ(f->type(), r.type);
  }
  // Gaps the tables call out.
  EXPECT_EQ(Message("account.CreateAccountRequestV1")->FindFieldByNumber(4), nullptr);
  EXPECT_EQ(Message("account.GetGiftCardRequestV1")->FindFieldByNumber(1), nullptr);
  EXPECT_EQ(Message("productinfo.ProductV2")->FindFieldByNumber(53), nullptr);
  EXPECT_EQ(Message("productinfo.ProductV2")->FindFieldByNumber(54), nullptr);
  EXPECT_EQ(Message("community.UserListV1")->FindFieldByNumber(1), nullptr);
  EXPECT_EQ(Message("notification.addnotificationV1")->FindFieldByNumber(2), nullptr);
  // Names used exactly as written.
  EXPECT_NE(Message("tmsync.AnnotationV1")->FindFieldByName("rmsdkPostion"), nullptr);
  // Name lookup is exact, so the lowercase initial and the unusual spellings are part of what is
  // checked.
  EXPECT_NE(Message("productinfo.eanList"), nullptr);
  EXPECT_NE(Message("account.accountPromoRequestV1"), nullptr);
  EXPECT_NE(Message("account.CanBePurchaseRequestV1"), nullptr);
  EXPECT_NE(Message("community.ListItemSyncV1")->FindFieldByName("modified_time"), nullptr);
  EXPECT_NE(Message("community.ListSyncV1")->FindFieldByName("modified_time"), nullptr);
}

// Reads getters on messages where nothing was set. The value comes from the declared default if
// there is one, as with iscompatible being true; otherwise a bool reads false and an enum reads
// its first listed value.
TEST(WireSchema, DefaultsOfAbsentFields) {
  productinfo::CategoryV1 category;
  EXPECT_EQ(category.producttype(), productinfo::NULLPTYPE);
  EXPECT_EQ(category.categorytype(), productinfo::NULLCAT);
  EXPECT_EQ(productinfo::ProductV1().frequency(), productinfo::NONE);
  EXPECT_EQ(productinfo::LibraryProductV1().frequency(), productinfo::NONE);
  EXPECT_TRUE(productinfo::ProductV2().iscompatible());
  EXPECT_FALSE(commons::BasicResponse().iserror());
  EXPECT_FALSE(community::ListItemSyncV1().sideloaded());
  EXPECT_FALSE(community::ListItemSyncV1().sample());
  // Without a declared default an absent enum reads its first listed value, not 0.
  EXPECT_EQ(tmsync::LendRequestV1().status(), tmsync::LR_REQUESTED);
  EXPECT_EQ(tmsync::LibraryItemStateV2().purchasestatus(), tmsync::ACTIVE_STATUS);
  EXPECT_EQ(tmsync::SyncAck().categorytype(), tmsync::BOOKMARK);
  // An absent sub-message reads as its type's empty default.
  envelope::EnvelopeResponseV1 reply;
  EXPECT_FALSE(reply.has_error());
  // Compares addresses: the getter of an unset sub-message returns the shared default instance
  // instead of creating one, so reading it leaves the reply unchanged.
  EXPECT_EQ(&reply.error(), &commons::Error::default_instance());
  // Reading through an absent sub-message therefore works without a has_ check and simply finds an
  // empty list.
  EXPECT_EQ(reply.notifications().notifications_size(), 0);
}

// Both enum values used here are -1. Protobuf extends a negative enum value to 64 bits before
// encoding it, and at seven bits per byte that takes ten bytes. The size check adds up to 27: two
// for the id, three for the one-letter name and eleven for each enum.
TEST(WireSchema, NegativeEnumValuesRoundTrip) {
  productinfo::CategoryV1 c;
  c.set_id(7);
  c.set_name("n");
  c.set_producttype(productinfo::NULLPTYPE);
  c.set_categorytype(productinfo::NULLCAT);
  std::string bytes = TMClient::SerializeWireMessage(c);
  // Tag byte plus a ten-byte varint for each negative value.
  EXPECT_EQ(bytes.size(), 2u + 3u + 11u + 11u);
  productinfo::CategoryV1 back;
  ASSERT_TRUE(TMClient::ParseWireMessage(bytes, &back));
  // Presence is checked separately, because the value alone could also have come from the default.
  EXPECT_TRUE(back.has_producttype());
  EXPECT_EQ(back.producttype(), -1);
  EXPECT_EQ(back.categorytype(), -1);
  EXPECT_EQ(back.SerializeAsString(), bytes);
}

// Encodes a number as a protobuf varint, seven bits per byte with the lowest first. 99 fits in the
// single byte 0x63, while 300 becomes 0xAC 0x02.
std::string Varint(uint64_t v) {
  std::string out;
  google::protobuf::io::StringOutputStream raw(&out);
  {
    // The coded stream works in a buffer that may be larger than the data and gives back the
    // unused part when destroyed. The inner block makes that happen before the string is returned.
    google::protobuf::io::CodedOutputStream os(&raw);
    os.WriteVarint64(v);
  }
  return out;
}

TEST(WireSchema, UnknownEnumValueReadsAbsentAndIsKept) {
  // notificationV1 { category: 99, time: 5 } inside a notificationListV1.
  std::string note = "\x08" + Varint(99) + "\x10" + Varint(5);
  // Tag 0x0a is field 1 with a length. The note is the four bytes 08 63 10 05, so the list becomes
  // 0a 04 08 63 10 05.
  std::string list = "\x0a" + Varint(note.size()) + note;
  notification::notificationListV1 parsed;
  ASSERT_TRUE(TMClient::ParseWireMessage(list, &parsed));
  ASSERT_EQ(parsed.notifications_size(), 1);
  const auto& n = parsed.notifications(0);
  // The category is required in this message, yet parsing succeeded. Code that reads notifications
  // has to check has_category, because the getter returns SW both for a real SW and for an
  // unlisted value.
  EXPECT_FALSE(n.has_category());
  EXPECT_EQ(n.category(), notification::SW);
  EXPECT_EQ(n.time(), 5);
  // The unlisted 99 is held in the unknown fields of this one notification, which is how it can be
  // written out again later.
  EXPECT_FALSE(n.GetReflection()->GetUnknownFields(n).empty());
  // The unknown value goes out again unchanged.
  EXPECT_NE(TMClient::SerializeWireMessage(parsed).find("\x08" + Varint(99)), std::string::npos);

  // A LendStatus between the listed tens is not in the enum.
  EXPECT_FALSE(tmsync::LendStatus_IsValid(15));
  // The largest value tried here is a listed one, so validity depends on the list and not on a
  // range limit.
  EXPECT_TRUE(tmsync::LendStatus_IsValid(140));
}

// Zero bytes are a valid encoding of a message with nothing set, so a successful parse does not
// prove that the server sent any content. ListFields returns only fields that are present, which
// makes it a check on the whole message at once.
TEST(WireSchema, EmptyReplyEnvelopeParsesWithNoFieldSet) {
  envelope::EnvelopeResponseV1 reply;
  ASSERT_TRUE(TMClient::ParseWireMessage("", &reply));
  std::vector<const FieldDescriptor*> set;
  reply.GetReflection()->ListFields(reply, &set);
  EXPECT_TRUE(set.empty());
}

// Ties the command table to the schema: each entry must name request and reply messages that
// exist, carry the expected version and be found by its own name. A new command changes the count,
// and one with a version other than 1 also needs a place in the expression below.
TEST(CloudCommands, TableMatchesTheSchema) {
  const auto& table = TMClient::CloudCommands();
  EXPECT_EQ(table.size(), 30u);
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_NE(Message(std::string(c.request)), nullptr);
    EXPECT_NE(Message(std::string(c.reply)), nullptr);
    // Version 3 is for sync, 2 for LendOffer and ProductDetails, and 1 for the rest.
    int want = c.name == "sync" ? 3 : (c.name == "LendOffer" || c.name == "ProductDetails") ? 2 : 1;
    EXPECT_EQ(c.version, want);
    // Compares addresses, so the lookup must return the table's own entry and not a copy. For the
    // same reason the loop variable has to remain a reference. Two entries with the same name
    // would fail here as well.
    EXPECT_EQ(TMClient::FindCloudCommand(c.name), &c);
  }
  // Lookup distinguishes case, and an unknown name gives null, so callers need to test the result
  // before using it.
  EXPECT_EQ(TMClient::FindCloudCommand("Sync"), nullptr);
  EXPECT_TRUE(TMClient::FindCloudCommand("EndpointRegisterAccount")->quiet);
  EXPECT_FALSE(TMClient::FindCloudCommand("GetSchools")->quiet);
}

}  // namespace
