/*
 * Finds the script class of a page service from its name, comparing the name with what each
 * service reports as its own and asking only the one that matches for its class.
 */
#include "scriptservices/JSApp.h"
#include "scriptservices/JSFileSystem.h"
#include "scriptservices/JSNetwork.h"
#include "scriptservices/JSPrint.h"
#include "scriptservices/JSSearch.h"
#include "scriptservices/JSUi.h"
#include "scriptservices/JSUtility.h"
#include "scriptservices/ServiceThreads.h"

// The match is exact and case-sensitive. An unknown name gives null, which JSObjectMake accepts as
// "plain object", so a caller has to test the result.
JSClassRef JSServiceClass(const std::string& name) {
  if (name == JSUi::GetClassName()) return JSUi::GetClass();
  if (name == JSPrint::GetClassName()) return JSPrint::GetClass();
  if (name == JSApp::GetClassName()) return JSApp::GetClass();
  if (name == JSFileSystem::GetClassName()) return JSFileSystem::GetClass();
  if (name == JSLocalKV::GetClassName()) return JSLocalKV::GetClass();
  if (name == JSNetwork::GetClassName()) return JSNetwork::GetClass();
  if (name == JSPlatform::GetClassName()) return JSPlatform::GetClass();
  if (name == JSUtility::GetClassName()) return JSUtility::GetClass();
  if (name == JSSearch::GetClassName()) return JSSearch::GetClass();
  return nullptr;
}
