/*
 * Runs the page's account calls on worker threads. Each script method is an instance of one
 * template that passes its Op to Start, which reads the arguments on the calling thread, packs
 * them with an exclusive-name guard into AccountThreadData and hands that to BeginThread.
 * AccountThreadProc then does the operation, raises AccountInfoChanged where the table says so,
 * and queues the callback with the result and any extra values; sign-out closes the program
 * instead. A later property read on the account object clears the flag and copies the stored user
 * values onto it.
 */
#include "scriptservices/JSAccount.h"

#include <memory>

#include "cloudops/AccountWrappers.h"
#include "cloudops/SyncWrappers.h"
#include "foundation/Log.h"
#include "platform/AppDataLayout.h"
#include "platform/PlatformProvider.h"
#include "platform/Settings.h"
#include "port/Text.h"
#include "library/ReaderUtils.h"
#include "scriptbridge/JSAccountObjects.h"
#include "scriptbridge/JSBinding.h"
#include "scriptbridge/JSConversions.h"
#include "scriptbridge/JSPageCalls.h"
#include "scriptbridge/PageObjects.h"
#include "scriptservices/AccountRecords.h"
#include "scriptservices/ExclusiveThreads.h"
#include "scriptservices/PendingCategorySync.h"
#include "scriptservices/ServiceThreads.h"

// Starts raised, so the first refresh fills the object although no operation has run yet.
std::atomic<bool> JSAccount::AccountInfoChanged{true};

namespace {

constexpr const char* kAccountSource = ".\\JsAccount";

// Keeps the list order, so row i of the cards and row i of the addresses still belong together
// after two separate conversions.
JSTextRows Rows(const PropertyMapList& list) {
  JSTextRows rows;
  for (const auto& item : list) rows.push_back(item.items());
  return rows;
}

// Masks a name for the log: its first letter and its length.
std::string Masked(const std::string& text) {
  // Without this return, size() - 1 would wrap to a huge count for an empty text. "Reader" gives
  // "R*****".
  if (text.empty()) return {};
  return text.substr(0, 1) + std::string(text.size() - 1, '*');
}

// The values index the table in Info, so a new one needs its row at the same position there.
enum class Op {
  kCreateAccount,
  kSignOut,
  kChangeEmail,
  kChangePassword,
  kVerifyPassword,
  kGetSecurityQuestions,
  kGetSchools,
  kUpdateLocalUserInfo,
  kRedeemAccessCode,
  kGetCreditCards,
  kGetPaymentData,
  kUpdateOrAddCreditCard
};

struct OpInfo {
  const char* thread;
  const char* exclusive;
  const char* label;  // empty: no callback
  // When true, the worker raises AccountInfoChanged and sends pending categories once the
  // operation has run, even if it failed.
  bool changesInfo;
};

// The rows stand in the order of Op because the lookup uses the enum's integer value: kSignOut is
// 1 and finds the second row. A row out of place would give an operation another one's exclusive
// name and callback label.
const OpInfo& Info(Op op) {
  static const OpInfo table[] = {
      {"CreateAccountThread", "Cirrolink::createAccount", "Account.createAccount callback", true},
      {"SignOutThread", "Cirrolink::signOut", "", false},
      {"ChangeEmailThread", "Cirrolink::ChangeEmail", "Account.changeEmail callback", true},
      {"ChangePasswordThread", "Cirrolink::ChangePassword", "Account.changePassword callback",
       true},
      {"VerifyPasswordThread", "Cirrolink::VerifyPassword", "Account.verifyPassword callback",
       true},
      {"GetSecurityQuestionsThread", "Cirrolink::getSecurityQuestions",
       "Account.getSecurityQuestions callback", false},
      {"GetSchoolsThread", "Cirrolink::getSchools", "Account.getSchools callback", false},
      {"UpdateLocalUserInfoThread", "Cirrolink::UpdateLocalUserInfo",
       "Account.updateLocalUserInfo callback", true},
      {"RedeemAccessCodeThread", "Cirrolink::RedeemAccessCode", "Account.redeemAccessCode callback",
       true},
      {"GetCreditCardsThread", "Cirrolink::GetCreditCards", "Account.getCreditCards callback",
       true},
      {"GetPaymentDataThread", "Cirrolink::GetPaymentData", "Account.getPaymentData callback",
       true},
      {"UpdateOrAddCreditCardThread", "Cirrolink::UpdateOrAddCreditCard",
       "Account.updateOrAddCreditCard calllback", true},
  };
  return table[static_cast<int>(op)];
}

// One record for every account method: the guard, and whichever arguments the method has.
class AccountThreadData : public BeginThreadParam {
 public:
  // The guard takes the exclusive name here, on the calling thread, so a second call of the same
  // method is refused while the first one's data still exists. A refusal does not throw; it stays
  // in the guard's return code for Start and the worker to read.
  AccountThreadData(Op o, JSValueRef callback, JSContextRef context)
      : BeginThreadParam(callback, context), op(o), guard(Info(o).exclusive) {}
  Op op;
  AutoRunningExclusiveThreadsList guard;
  std::string text;
  AccountRequest request;
  bool update = false;  // updateOrAddCreditCard: change a stored card; signOut: lose what is unsent
  std::map<std::string, std::string> card, address;
};

ReturnCode ChangeEmail(const std::string& newEmail) {
  PropertyMap info;
  ReturnCode rc = TMRVCL_ReadLocalUserInfo(info);
  if (!rc.IsCode(kReturnCode_OK)) return rc;
  const std::string current = info.Get("email");
  // An address that matches the stored one apart from letter case counts as unchanged: the OK from
  // the read is returned and no change is requested.
  if (TMRVU_ComparePathsNoCase(newEmail, current) == 0) return rc;
  rc = TMRVCL_ChangeEmail(newEmail);
  // The old address is saved only after a successful change, so a refused one leaves the saved
  // address as it was.
  if (rc.IsCode(kReturnCode_OK)) TMRVU_SaveOldEmail(newEmail, current);
  return rc;
}

// Adds the card directly or, for an update, fetches the stored cards, finds the pair that matches
// both ids, lays the given fields over it and sends the merged record.
ReturnCode UpdateOrAddCard(const AccountThreadData& data) {
  PropertyMap card(data.card), address(data.address);
  if (!data.update) return TMRVU_AddCreditCard(card, address);
  PropertyMapList cards, addresses;
  ReturnCode rc = TMRVU_GetCreditCards(cards, addresses);
  if (!rc.IsCode(kReturnCode_OK)) return rc;
  // From here on this is the answer unless a stored pair matches: it covers a missing or empty id
  // as well as ids that are not found.
  rc = ReturnCode(kReturnCode_IllegalArgumentException, kAccountSource, __LINE__);
  auto paymentId = data.card.find("paymentId");
  auto addressId = data.address.find("addressId");
  if (paymentId == data.card.end() || paymentId->second.empty() ||
      addressId == data.address.end() || addressId->second.empty()) {
    return rc;
  }
  // Card i and address i form a pair, so both ids must match at the same index, and the shorter
  // list bounds the loop. With cards a, b and addresses x, y, the ids b and y match at index 1,
  // while b and x match nowhere.
  for (size_t i = 0; i < cards.size() && i < addresses.size(); ++i) {
    if (cards[i].Get("paymentId") != paymentId->second ||
        addresses[i].Get("addressId") != addressId->second) {
      continue;
    }
    // Overlaying the stored record keeps the fields the page did not send; sending only the given
    // maps would drop them.
    for (const auto& [k, v] : data.card) cards[i].Set(k, v);
    for (const auto& [k, v] : data.address) addresses[i].Set(k, v);
    return TMRVU_UpdateCreditCard(cards[i], addresses[i]);
  }
  return rc;
}

// Local data goes only when nothing unsent would go with it: pending changes are sent first,
// and a failure keeps the data and the account, unless the reader chose to lose them (the page
// asked after its own sync failed).
ReturnCode SignOut(bool losingUnsent) {
  TMInternal::SyncDelta delta;
  TMRVCL_GetLocalChanges(delta);
  // Either source alone counts as unsent. With neither, the sync is skipped and the sign-out goes
  // ahead directly.
  const bool unsent = delta.hasLocalChanges || TMRVCL_HasPendingCategories();
  if (unsent && losingUnsent) {
    TM_LOG("GLUE", TMUtil::kLogWarn,
           "SignOutThreadProc: signing out with unsent changes, as the reader chose");
  } else if (unsent) {
    // The shared name keeps this sync from overlapping a database upgrade. If it is held, the
    // guard's 1011 becomes the result and the sign-out is refused. The guard ends with this
    // branch, so the name is free again before TMRVCL_SignOut runs.
    AutoRunningExclusiveThreadsList guard(kExclusiveSyncOrUpgrade);
    ReturnCode sent = guard.GetReturnCode();
    if (sent.IsCode(kReturnCode_OK)) {
      TMClient::CallbackBase neutral;
      sent = TMRVCL_Synchronize(&neutral);
    }
    if (!sent.IsCode(kReturnCode_OK)) {
      TM_LOG("GLUE", TMUtil::kLogError,
             "SignOutThreadProc: unsent changes kept, sign-out refused: %s",
             sent.Describe().c_str());
      return sent;
    }
  }
  // The marker is written before the sign-out and taken back only if that reports an error, so a
  // process that ends between the two calls leaves the marker behind.
  TMRVU_WriteSignedOutMarker();
  ReturnCode rc = TMRVCL_SignOut();
  if (rc.IsError()) TMRVU_DeleteSignedOutMarker();
  return rc;
}

// A refused guard skips the operation but still reaches the reporting at the end, so its code is
// passed on like the result of an operation that ran.
ReturnCode AccountThreadProc(BeginThreadParam* param) {
  ReturnCode result(kReturnCode_GenericErrorException, kAccountSource, __LINE__);
  auto* data = static_cast<AccountThreadData*>(param);
  if (!data) return result;
  const OpInfo& info = Info(data->op);
  result = data->guard.GetReturnCode();
  if (!result.IsCode(kReturnCode_OK)) {
    TM_LOG("GLUE", TMUtil::kLogError, "%s: exclusive name %s held: %s", info.thread, info.exclusive,
           ReturnCodeToConstantName(result.GetCode()));
  }
  // Values that follow the result in the callback. They are pushed even when the operation failed,
  // and the refused branch pushes empty ones for the same five operations, so the number of
  // callback arguments depends only on the operation.
  JSValueVariantList extra;
  if (result.IsCode(kReturnCode_OK)) {
    switch (data->op) {
      case Op::kCreateAccount: {
        PropertyMap user;
        result = TMRVU_CreateAccount(data->request, user);
        TM_LOG("GLUE", TMUtil::kLogInfo, "First name=%s", Masked(user.Get("firstName")).c_str());
        TM_LOG("GLUE", TMUtil::kLogInfo, "Last name=%s", Masked(user.Get("lastName")).c_str());
        break;
      }
      case Op::kSignOut: result = SignOut(data->update); break;
      case Op::kChangeEmail: result = ChangeEmail(data->text); break;
      case Op::kChangePassword: result = TMRVCL_ChangePassword(data->text); break;
      case Op::kVerifyPassword: result = TMRVCL_VerifyAccount(data->text); break;
      case Op::kGetSecurityQuestions: {
        PropertyMapList list;
        result = TMRVCL_GetSecurityQuestions(list);
        extra.push_back(JSSecurityQuestionsVariant(Rows(list)));
        break;
      }
      case Op::kGetSchools: {
        PropertyMapList list;
        result = TMRVCL_GetSchools(list);
        extra.push_back(JSSchoolsVariant(Rows(list)));
        break;
      }
      case Op::kUpdateLocalUserInfo: result = TMRVU_UpdateLocalUserInfo(); break;
      case Op::kRedeemAccessCode: {
        std::string ean;
        result = TMRVU_RedeemAccessCode(data->text, ean);
        extra.push_back(JSValueVariant(ean));
        break;
      }
      case Op::kGetCreditCards: {
        PropertyMapList cards, addresses;
        result = TMRVU_GetCreditCards(cards, addresses);
        extra.push_back(JSCreditCardsVariant({Rows(cards), Rows(addresses)}));
        break;
      }
      case Op::kGetPaymentData: {
        PropertyMapList types, states, countries;
        result = TMRVU_GetPaymentData(types, states, countries);
        extra.push_back(JSPaymentDataVariant({Rows(types), Rows(states), Rows(countries)}));
        break;
      }
      case Op::kUpdateOrAddCreditCard: result = UpdateOrAddCard(*data); break;
    }
    if (info.changesInfo) {
      // Raised before the callback is queued, so a page that reads the account inside that
      // callback already gets the refreshed values.
      JSAccount::AccountInfoChanged = true;
      // What the operation left pending goes out now, not at the next full sync; a sync that
      // is already running (1011) has it in hand.
      ReturnCode ignored;
      // The outcome of this extra sync goes into a variable of its own; the page still gets the
      // result of the operation it asked for.
      SynchronizePendingCategories(ignored);
    }
  } else {
    // The page still gets the list-shaped answers it expects.
    if (data->op == Op::kGetSchools) extra.push_back(JSSchoolsVariant({}));
    if (data->op == Op::kGetSecurityQuestions) extra.push_back(JSSecurityQuestionsVariant({}));
    if (data->op == Op::kRedeemAccessCode) extra.push_back(JSValueVariant(std::string()));
    if (data->op == Op::kGetCreditCards) extra.push_back(JSCreditCardsVariant({}));
    if (data->op == Op::kGetPaymentData) extra.push_back(JSPaymentDataVariant({}));
  }
  JSLogCallingBack((std::string(info.thread) + "Proc").c_str(), result);
  // Sign-out was started without a callback, so its outcome goes to the provider's Close instead.
  // An error passes its code and no follow-up function; otherwise Close gets 0 and
  // DoSignOutAndDeleteAppDataFolder, so that function is handed over only after a sign-out without
  // an error. With no provider nothing is closed.
  if (data->op == Op::kSignOut) {
    if (TMRVP_IPlatformProvider* provider = TMRVP_GetPlatformProvider()) {
      if (result.IsError()) {
        provider->Close(result.GetCode(), nullptr);
      } else {
        provider->Close(0, DoSignOutAndDeleteAppDataFolder);
      }
    }
    return result;
  }
  // The result comes first and the extra values follow it: redeemAccessCode calls back with the
  // result and then the ean text, changeEmail with the result alone.
  JSValueVariantList args{JSValueVariant(result)};
  args.insert(args.end(), extra.begin(), extra.end());
  QueueJSCall(info.label, data->callback, args);
  return result;
}

// The shared handler: the callback (except for signOut), then the method's own arguments.
JSValueRef Start(Op op, JSContextRef ctx, size_t argc, const JSValueRef argv[],
                 JSValueRef* exception) {
  // Begins as a refusal, so each early return below reports unusable arguments; only BeginThread
  // replaces it.
  ReturnCode answer = JSRefused(kAccountSource, __LINE__);
  std::unique_ptr<AccountThreadData> data;
  if (op == Op::kSignOut) {
    data = std::make_unique<AccountThreadData>(op, nullptr, ctx);
    // signOut(true): even when what is unsent cannot be sent.
    data->update = argc > 0 && JSValueIsBoolean(ctx, argv[0]) && JSValueToBoolean(ctx, argv[0]);
  } else {
    const bool takesText = op == Op::kChangeEmail || op == Op::kChangePassword ||
                           op == Op::kVerifyPassword || op == Op::kRedeemAccessCode;
    const bool takesObject = op == Op::kCreateAccount;
    const bool takesCard = op == Op::kUpdateOrAddCreditCard;
    // Every argument is required: the callback, then what the method takes.
    auto unpack = [&]() -> JSCall {
      if (takesText)
        return JSCall(ctx, argc, argv, exception, 2, {JSArg(1, kJSArgValue), JSArg(2, kJSArgText)});
      if (takesObject)
        return JSCall(ctx, argc, argv, exception, 2,
                      {JSArg(1, kJSArgValue), JSArg(2, kJSArgObject)});
      if (takesCard) {
        // The card is accepted as a plain value here and its shape is checked further down, where
        // a non-object and an object without its two parts get the same refusal.
        return JSCall(ctx, argc, argv, exception, 3,
                      {JSArg(1, kJSArgValue), JSArg(2, kJSArgValue), JSArg(3, kJSArgBool)});
      }
      return JSCall(ctx, argc, argv, exception, 1, {JSArg(1, kJSArgValue)});
    };
    JSCall call = unpack();
    // Both refusals come before the thread data exists, so no exclusive name has been taken that
    // would have to be given back.
    if (!call.ok()) return JSAnswer(ctx, answer);
    if (takesObject && !call.object(2)) return JSAnswer(ctx, answer);
    // Constructing the data takes the exclusive name. A return added after this point has to
    // dispose of the data too.
    data = std::make_unique<AccountThreadData>(op, call.value(1), ctx);
    if (takesText) data->text = call.text(2);
    if (takesObject) {
      JSAccountInfo info;
      JSObjectToAccountInfo(ctx, call.object(2), info);
      data->request = AccountRequestOf(info);
    }
    // When the name was refused the operation will not run, so the card is not read, and the
    // guard's code is what goes on to BeginThread, even if the card is malformed.
    if (takesCard && data->guard.GetReturnCode().IsCode(kReturnCode_OK)) {
      JSValueRef given = call.value(2);
      JSObjectRef card =
          JSValueIsObject(ctx, given) ? JSValueToObject(ctx, given, nullptr) : nullptr;
      JSObjectRef payment = card ? JSGetObjectProperty(ctx, card, "paymentType") : nullptr;
      JSObjectRef address = card ? JSGetObjectProperty(ctx, card, "address") : nullptr;
      if (!payment || !address) {
        // The data already holds the callback and the exclusive name, so it is handed over for
        // disposal before the refusal is answered.
        JSDiscardThreadData(std::move(data));
        return JSAnswer(ctx, answer);
      }
      // The fields are copied into string maps on this thread, so the worker has no need to touch
      // the script objects.
      JSObjectToPropertyMap(ctx, payment, data->card);
      JSObjectToPropertyMap(ctx, address, data->address);
      data->update = call.flag(3);
    }
  }
  // Read before the call below: argument evaluation order is not fixed, so reading the guard there
  // could find data already moved from.
  const ReturnCode guard = data->guard.GetReturnCode();
  answer = BeginThread(std::move(data), AccountThreadProc, Info(op).thread, guard);
  return JSAnswer(ctx, answer);
}

// Gives each operation its own function with the engine's callback signature, with the Op fixed at
// compile time because a script call carries no such value.
template <Op op>
JSValueRef Method(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                  JSValueRef* exception) {
  return Start(op, ctx, argc, argv, exception);
}

// Refreshes the values when the flag is up. Returning null tells JavaScriptCore that the read was
// not answered here, so the lookup goes on to the properties stored on the object, including those
// just set.
JSValueRef GetProperty(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef*) {
  JSAccount::UpdateStaticInfoValues(object, ctx);
  return nullptr;
}

}  // namespace

// Skips spaces and tabs, takes at most one sign, then reads digits up to the first other
// character: " -12ab" gives -12, and "abc" or an empty text gives 0.
int32_t TMRVU_LeadingInt(const std::string& text) {
  int64_t value = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (negative || (i < text.size() && text[i] == '+')) ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so the value is at most INT32_MAX before a step and about 21
    // billion after it, far inside 64 bits. "2147483648" gives INT32_MAX and "-2147483648" gives
    // INT32_MIN.
    if (value > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// The class is built on the first call and shared by later objects. A method listed here also
// needs its Op and its row in Info.
JSClassRef JSAccount::GetCachedClass() {
  static JSClassRef jsClass = JSMakePageClass({
      .name = "Account",
      .methods = {{"createAccount", Method<Op::kCreateAccount>},
                  {"signOut", Method<Op::kSignOut>},
                  {"changeEmail", Method<Op::kChangeEmail>},
                  {"changePassword", Method<Op::kChangePassword>},
                  {"verifyPassword", Method<Op::kVerifyPassword>},
                  {"getSecurityQuestions", Method<Op::kGetSecurityQuestions>},
                  {"getSchoolsInfo", Method<Op::kGetSchools>},
                  {"updateLocalUserInfo", Method<Op::kUpdateLocalUserInfo>},
                  {"redeemAccessCode", Method<Op::kRedeemAccessCode>},
                  {"getCreditCards", Method<Op::kGetCreditCards>},
                  {"getPaymentData", Method<Op::kGetPaymentData>},
                  {"updateOrAddCreditCard", Method<Op::kUpdateOrAddCreditCard>}},
      .getProperty = GetProperty,
  });
  return jsClass;
}

JSObjectRef JSAccount::MakeObject(JSContextRef context) {
  if (!context) return nullptr;
  JSObjectRef object = JSMakeObject(context, GetCachedClass(), nullptr, true);
  UpdateStaticInfoValues(object, context);
  return object;
}

void JSAccount::UpdateStaticInfoValues(JSObjectRef object, JSContextRef context) {
  // Checked before the flag is touched; otherwise a call without an object or context would use up
  // the refresh.
  if (!object || !context) return;
  // The flag is cleared before the values are read, so a change that a worker reports during the
  // refresh raises it again and is picked up by the next read. Clearing it at the end could lose
  // that change.
  if (!AccountInfoChanged.exchange(false)) return;
  JSSetProperty(context, object, "isSignedIn", JSValueMakeBoolean(context, TMRVCL_IsSignedIn()),
                kJSAttrNone);
  PropertyMap node;
  ReturnCode rc = TMRVCL_GetSignedInUserInfo(node);
  if (rc.IsError()) {
    TM_LOG("GLUE", TMUtil::kLogError,
           "UpdateStaticInfoValues:: TMRVCL_GetSignedInAccount  returned %s",
           rc.Describe().c_str());
    // Drops whatever the failed call may have filled in, so no half-read user reaches the page.
    node = PropertyMap();
  }
  JSSetStringProperty(context, object, "email", node.Get("email"), kJSAttrNone);
  // The stored password never goes back to a page.
  JSSetStringProperty(context, object, "password", "", kJSAttrNone);
  JSSetStringProperty(context, object, "firstName", node.Get("firstName"), kJSAttrNone);
  JSSetStringProperty(context, object, "lastName", node.Get("lastName"), kJSAttrNone);
  // The stored code is text while the page gets a number; text without leading digits gives 0.
  JSSetIntProperty(context, object, "schoolCode", TMRVU_LeadingInt(node.Get("schoolCode")),
                   kJSAttrNone);
  JSSetStringProperty(context, object, "schoolName", node.Get("schoolName"), kJSAttrNone);
  JSSetStringProperty(context, object, "countryCode", node.Get("countryCode"), kJSAttrNone);
  JSSetStringProperty(context, object, "deviceId", node.Get("uniqueId"), kJSAttrNone);
}
