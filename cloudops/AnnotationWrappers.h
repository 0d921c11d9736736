// The annotation and bookmark wrappers of one book.
// Each runs one operation on the caller's thread, reports a failure once (log line and analytics
// record on "GLUE") and hands the operation's code back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloudops/Product.h"
#include "cloudops/UniqueObject.h"
#include "foundation/ReturnCode.h"

ReturnCode TMRVCL_AddAnnotation(const TMClient::Product& product,
                                const TMClient::Annotation& annotation);
ReturnCode TMRVCL_AddBookmark(const TMClient::Bookmark& bookmark, const TMClient::Product& product);
bool TMRVCL_FindAnnotationByUid(const TMClient::Product& product, const std::string& uid,
                                TMClient::Annotation& out);
bool TMRVCL_FindBookmarkByUid(const TMClient::Product& product, const std::string& uid,
                              TMClient::Bookmark& out);
bool TMRVCL_FindBookmarkAtLocation(const TMClient::Product& product, const std::string& location,
                                   TMClient::Bookmark& out);
ReturnCode TMRVCL_RemoveAnnotationByUid(const TMClient::Product& product, const std::string& uid);
ReturnCode TMRVCL_RemoveBookmarkByUid(const TMClient::Product& product, const std::string& uid);
int32_t TMRVCL_GetAllAnnotations(std::vector<TMClient::Annotation>& out);
