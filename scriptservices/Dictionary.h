// The local dictionary: a read-only SQLite file "xmllookup.sqlite" in the program's dictionaries
// folder, table xmldictionary (id, xmldesc). Opened on the first lookup and kept open; UI thread
// only, so no lock.
#pragma once

#include <list>
#include <string>

// Appends the entry texts of the word itself and of the word with a bracketed suffix
// ("bank", "bank(river)"), in the order SQLite returns them. The word is matched literally:
// the LIKE wildcards in it are escaped. Nothing is appended when the database cannot be opened
// (the next lookup tries again).
void DictionaryLookup(const std::string& word, std::list<std::string>& out);

// The file the lookups open; an empty path restores the one in the dictionaries folder. Closes
// an open database so that the next lookup opens the new file.
void DictionarySetPath(const std::string& path);
void DictionaryClose();
