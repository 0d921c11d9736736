/*
 * Moves annotations and bookmarks between database rows, column maps and objects, and runs the
 * queries that find, count or bulk-delete them. Writing an annotation goes through ActiveRecord
 * first and then replaces its tag rows, which are built from the comma-separated tags text. The
 * static queries hold a ScopedLock while they build and run their SQL; most load rows through
 * AppendRows, which constructs one object per row. Return code 1000 is treated as success
 * throughout.
 */
#include "legacyclient/store/Annotation.h"

#include "legacyclient/services/TextHelpers.h"
#include "legacyclient/store/Product.h"

namespace TMClient_1_0 {

namespace {
// Together with the annotation's id this identifies its tag rows. findTags and saveTags must use
// the same value, or old tags would not be found for removal.
constexpr int kAnnotationTagType = 3;

// Puts a text into SQL as a literal. Texts joined into the statements here go through it; row ids
// are formatted from integers and need no quotes.
std::string Quoted(const std::string& text) { return "'" + EscapeSqlQuotes(text) + "'"; }

// Adds to the list without clearing it, and leaves it as it was when the statement cannot be
// prepared. It takes no lock itself, so callers hold a ScopedLock around it. Record needs a
// constructor taking the statement, which must read the current row before the next step.
template <typename Record>
void AppendRows(const std::string& sql, std::vector<std::unique_ptr<Record>>& list) {
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(sql, stmt) != 1000) return;
  while (stmt->step()) list.push_back(std::make_unique<Record>(*stmt));
}

// Loads all matching rows and keeps the last. Null stands for both no match and a statement that
// could not be prepared.
template <typename Record>
std::unique_ptr<Record> LastRow(const std::string& sql) {
  std::vector<std::unique_ptr<Record>> rows;
  AppendRows(sql, rows);
  if (rows.empty()) return nullptr;
  return std::move(rows.back());
}
}  // namespace

// Columns are read by name, so the order in which "select *" returns them does not matter. The
// names must agree with those in toMap and fromMap.
TextAnnotation::TextAnnotation(SqliteStatement& row) : ActiveRecord(row) {
  auto text = [&](const char* name) { return row.getText(std::string(name)); };
  position_ = text("position");
  positionEnd_ = text("position_end");
  positionRmsdk_ = text("position_rmsdk");
  positionRmsdkEnd_ = text("position_rmsdk_end");
  content_ = text("content");
  productEan_ = text("product_ean");
  serverId_ = text("server_id");
  style_ = text("style");
  color_ = row.getInt64(std::string("color"));
  tags_ = text("tags");
  linkName_ = text("link_name");
  linkUrl_ = text("link_url");
  linkImageUrl_ = text("link_image_url");
  linkPageTitle_ = text("link_page_title");
  linkDescription_ = text("link_description");
  author_ = text("author");
}

// The base class adds its own columns first. A new field needs an entry here, in fromMap and in
// the row constructor to survive a round trip.
void TextAnnotation::toMap(ColumnMap& map) const {
  ActiveRecord::toMap(map);
  map["product_ean"] = productEan_;
  map["server_id"] = serverId_;
  map["style"] = style_;
  map["tags"] = tags_;
  map["link_name"] = linkName_;
  map["link_url"] = linkUrl_;
  map["link_image_url"] = linkImageUrl_;
  map["link_page_title"] = linkPageTitle_;
  map["link_description"] = linkDescription_;
  map["author"] = author_;
  map["content"] = content_;
  map["position"] = position_;
  map["position_end"] = positionEnd_;
  map["position_rmsdk"] = positionRmsdk_;
  map["position_rmsdk_end"] = positionRmsdkEnd_;
  map["color"] = Int64ToString(color_);
}

void TextAnnotation::fromMap(const ColumnMap& map) {
  ActiveRecord::fromMap(map);
  productEan_ = MapText(map, "product_ean");
  serverId_ = MapText(map, "server_id");
  style_ = MapText(map, "style");
  tags_ = MapText(map, "tags");
  linkName_ = MapText(map, "link_name");
  linkUrl_ = MapText(map, "link_url");
  linkImageUrl_ = MapText(map, "link_image_url");
  linkPageTitle_ = MapText(map, "link_page_title");
  linkDescription_ = MapText(map, "link_description");
  author_ = MapText(map, "author");
  content_ = MapText(map, "content");
  position_ = MapText(map, "position");
  positionEnd_ = MapText(map, "position_end");
  positionRmsdk_ = MapText(map, "position_rmsdk");
  positionRmsdkEnd_ = MapText(map, "position_rmsdk_end");
  color_ = MapInt64(map, "color");
}

// Tag rows are keyed by id_, so the record itself goes first. When that fails no tags are touched;
// when only a tag fails, its code is returned although the base insert succeeded.
ReturnCode TextAnnotation::insert() {
  const ReturnCode rc = ActiveRecord::insert();
  return rc != 1000 ? rc : saveTags();
}

// A failed base update returns early and so leaves the existing tag rows in place.
ReturnCode TextAnnotation::update() {
  const ReturnCode rc = ActiveRecord::update();
  return rc != 1000 ? rc : saveTags();
}

// The returned code is that of the record alone; the tags' outcome is not part of it.
ReturnCode TextAnnotation::remove() {
  const ReturnCode rc = ActiveRecord::remove();
  removeTags();
  return rc;
}

// Looks up by the same pair saveTags writes: for id 7, the text "7" and type 3.
ReturnCode TextAnnotation::findTags(std::vector<std::unique_ptr<Tag>>& tags) const {
  return Tag::findMatching(Int64ToString(id_), kAnnotationTagType, "", 0, tags);
}

ReturnCode TextAnnotation::removeTags() {
  std::vector<std::unique_ptr<Tag>> tags;
  findTags(tags);
  for (auto& tag : tags) tag->remove();
  return 1000;
}

ReturnCode TextAnnotation::saveTags() {
  // Clearing first means saving twice does not double the rows, and an empty tags text simply
  // removes them. With id 7, "red,blue" then makes two createTag calls, one for each piece.
  removeTags();
  std::vector<std::string> pieces;
  Tokenize(tags_, pieces, ",");
  ReturnCode result = 1000;
  for (const auto& piece : pieces) {
    const ReturnCode rc = Tag::createTag(Int64ToString(id_), kAnnotationTagType, piece);
    // Codes 1000, 5 and 9 for three pieces give 5.
    if (rc != 1000 && result == 1000) result = rc;  // the rest are still written
  }
  return result;
}

void TextAnnotation::findFiltered(const Product* product, bool withoutPagePosition, int sortCode,
                                  std::vector<std::unique_ptr<TextAnnotation>>& list) {
  ScopedLock lock;
  std::string sql = "select * from tm_client_text_annotations";
  if (product) sql += " where product_ean = " + Quoted(GetLockerEan(product));
  if (withoutPagePosition) {
    // The second condition needs "and" only when the product has already opened the where clause.
    sql += product ? " and " : " where ";
    // In SQL, null not like a pattern is null, not true, so rows without a link name need their
    // own test. The parentheses keep the "or" from escaping the product condition.
    sql += "(link_name is null or link_name not like '%\"startPagePos\"%')";
  }
  if (sortCode == 23) sql += " order by product_ean asc";
  AppendRows(sql, list);
}

void TextAnnotation::removeByProductAndAuthor(const std::string& ean, const std::string& author) {
  // Both values are required; if either is empty, nothing is deleted.
  if (ean.empty() || author.empty()) return;
  ScopedLock lock;
  SqliteDatabase::getInstance().exec("DELETE FROM tm_client_text_annotations where product_ean = " +
                                     Quoted(ean) + " and author = " + Quoted(author));
}

// A rowid is unique, so at most one row comes back; null when there is none.
std::unique_ptr<TextAnnotation> TextAnnotation::findById(int64_t id) {
  ScopedLock lock;
  return LastRow<TextAnnotation>("select * from tm_client_text_annotations where rowid = " +
                                 Int64ToString(id));
}

Bookmark::Bookmark(SqliteStatement& row) : ActiveRecord(row) {
  serverId_ = row.getText(std::string("server_id"));
  productEan_ = row.getText(std::string("product_ean"));
  position_ = row.getText(std::string("position"));
  positionRmsdk_ = row.getText(std::string("position_rmsdk"));
  style_ = row.getText(std::string("style"));
  color_ = row.getInt64(std::string("color"));
}

void Bookmark::toMap(ColumnMap& map) const {
  ActiveRecord::toMap(map);
  map["server_id"] = serverId_;
  map["product_ean"] = productEan_;
  map["position"] = position_;
  map["position_rmsdk"] = positionRmsdk_;
  map["style"] = style_;
  map["color"] = Int64ToString(color_);
}

void Bookmark::fromMap(const ColumnMap& map) {
  ActiveRecord::fromMap(map);
  serverId_ = MapText(map, "server_id");
  productEan_ = MapText(map, "product_ean");
  position_ = MapText(map, "position");
  positionRmsdk_ = MapText(map, "position_rmsdk");
  style_ = MapText(map, "style");
  color_ = MapInt64(map, "color");
}

void Bookmark::findByProduct(const Product* product, int,
                             std::vector<std::unique_ptr<Bookmark>>& list) {
  // No product means no bookmarks here, whereas TextAnnotation::findFiltered takes it to mean all
  // products.
  if (!product) return;
  ScopedLock lock;
  AppendRows(
      "select * from tm_client_bookmarks where product_ean = " + Quoted(GetLockerEan(product)),
      list);
}

int64_t Bookmark::countByProduct(const Product* product) {
  if (!product) return 0;
  // Declared before the statement, so the statement is destroyed first and the lock covers its
  // whole life.
  ScopedLock lock;
  std::unique_ptr<SqliteStatement> stmt;
  if (SqliteDatabase::getInstance().prepare(
          "select count(*) from tm_client_bookmarks where product_ean = " +
              Quoted(GetLockerEan(product)),
          stmt) != 1000 ||
      !stmt->step()) {
    // A failed count is indistinguishable from zero bookmarks. The "||" also ensures stmt is
    // stepped only after a successful prepare.
    return 0;
  }
  return stmt->getInt64(0);
}

// The query sets no order, so if several rows share a server id, which one is last is up to
// SQLite.
std::unique_ptr<Bookmark> Bookmark::findByServerId(const std::string& serverId) {
  ScopedLock lock;
  return LastRow<Bookmark>("select * from tm_client_bookmarks where server_id = " +
                           Quoted(serverId));
}

std::unique_ptr<Bookmark> Bookmark::findById(int64_t id) {
  ScopedLock lock;
  return LastRow<Bookmark>("select * from tm_client_bookmarks where rowid = " + Int64ToString(id));
}

}  // namespace TMClient_1_0
