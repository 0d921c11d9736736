// Plain copies of the account answers that cross from the workers to the page.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "scriptbridge/JSValueVariant.h"

using JSTextRows = std::vector<std::map<std::string, std::string>>;

struct JSPaymentData {
  JSTextRows cardTypes, states, countries;
};
// Parallel rows: the i-th address belongs to the i-th card.
struct JSCreditCards {
  JSTextRows cards, addresses;
};

JSValueVariant JSPaymentDataVariant(JSPaymentData data);
JSValueVariant JSCreditCardsVariant(JSCreditCards cards);
JSValueVariant JSSchoolsVariant(const JSTextRows& schools);
JSValueVariant JSSecurityQuestionsVariant(const JSTextRows& questions);
