// Local paths as kit URLs, and the private "thumb://" and "snap://" addresses of the pages.
#pragma once

#include <string>

#include "reader/kit/dp.h"

// scheme + "://" + path (with a leading "/"), backslashes as slashes, encoded by the kit.
dp::String TMRVU_GetResourceStream(const std::string& path, const std::string& scheme);

// "thumb://EAN/n" → the file URL of page n's thumbnail, or of the nearest earlier page that
// has one when the pages between are marked as image-less; empty when there is none.
std::string TMRVU_ResolveThumbUrl(const std::string& url);

// "snap://reader?page=..&location=..&offset=..&left=..&top=..&right=..&bottom=.." → the file URL
// of a fresh image of that reader's page; empty when it cannot be made.
std::string TMRVU_ResolveSnapUrl(const std::string& url);

// The decoded value of the parameter with exactly this name; empty when absent.
std::string TMRVU_GetUrlQueryValue(const std::string& name, const std::string& query);
