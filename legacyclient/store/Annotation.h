// Highlights, notes and bookmarks of the legacy store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "legacyclient/store/Contributor.h"
#include "legacyclient/store/DataStore.h"

namespace TMClient_1_0 {

// Only pointers to Product appear here, so a declaration is enough; the source file includes the
// full type.
class Product;

// An in-memory copy of one annotation row. Setters change only this object; insert() or update()
// has to be called to store the change and bring the tag rows into line with it.
class TextAnnotation : public ActiveRecord {
 public:
  TextAnnotation() = default;
  // Reads the statement's current row, so step() must have returned true before this is called.
  explicit TextAnnotation(SqliteStatement& row);

  // Must cover the same columns as fromMap and the row constructor, after calling the base
  // version.
  void toMap(ColumnMap& map) const override;
  void fromMap(const ColumnMap& map) override;
  // Each also rewrites (or removes) the annotation's tag rows.
  ReturnCode insert() override;
  ReturnCode update() override;
  ReturnCode remove() override;
  // The static queries spell out the table name in their SQL, so a change of table has to be made
  // in both places.
  int getTableId() const override { return kTableTextAnnotations; }

  // Depends on id_, so it finds the tags of a stored annotation, not the pieces of an unsaved tags
  // text.
  ReturnCode findTags(std::vector<std::unique_ptr<Tag>>& tags) const;
  // Returns 1000 whatever the single deletions report.
  ReturnCode removeTags();
  // One tag row per non-empty piece of the tags text; the first failure is reported.
  ReturnCode saveTags();

  // Without a product, every annotation; the flag leaves out page-position links; sort code 23
  // orders by product EAN.
  static void findFiltered(const Product* product, bool withoutPagePosition, int sortCode,
                           std::vector<std::unique_ptr<TextAnnotation>>& list);
  // Passing false keeps annotations whose link name holds a page position. A null product lists
  // the annotations of all products.
  static void findByProduct(const Product* product, int sortCode,
                            std::vector<std::unique_ptr<TextAnnotation>>& list) {
    findFiltered(product, false, sortCode, list);
  }
  // Does nothing unless both texts are non-empty.
  static void removeByProductAndAuthor(const std::string& ean, const std::string& author);
  // Null when no row has this id; otherwise the caller owns the new object.
  static std::unique_ptr<TextAnnotation> findById(int64_t id);

  // The text getters that return references point into this object, so a later setter call changes
  // what they show.
  const std::string& position() const { return position_; }
  const std::string& positionEnd() const { return positionEnd_; }
  const std::string& positionRmsdk() const { return positionRmsdk_; }
  const std::string& positionRmsdkEnd() const { return positionRmsdkEnd_; }
  const std::string& content() const { return content_; }
  const std::string& productEan() const { return productEan_; }
  const std::string& serverId() const { return serverId_; }
  const std::string& style() const { return style_; }
  const std::string& tags() const { return tags_; }
  const std::string& linkName() const { return linkName_; }
  // "[none]" for a named link without a URL.
  std::string linkUrl() const {
    // Returned by value since "[none]" is not a member. toMap writes linkUrl_ itself, so the
    // marker is not stored, unless a caller passes this result back to setLinkUrl.
    return linkUrl_.empty() && !linkName_.empty() ? "[none]" : linkUrl_;
  }
  const std::string& linkImageUrl() const { return linkImageUrl_; }
  const std::string& linkPageTitle() const { return linkPageTitle_; }
  const std::string& linkDescription() const { return linkDescription_; }
  const std::string& author() const { return author_; }
  int64_t getColor() const { return color_; }
  void setColor(int64_t v) { color_ = v; }
  void setPosition(std::string v) { position_ = std::move(v); }
  void setPositionEnd(std::string v) { positionEnd_ = std::move(v); }
  void setPositionRmsdk(std::string v) { positionRmsdk_ = std::move(v); }
  void setPositionRmsdkEnd(std::string v) { positionRmsdkEnd_ = std::move(v); }
  void setContent(std::string v) { content_ = std::move(v); }
  void setProductEan(std::string v) { productEan_ = std::move(v); }
  void setServerId(std::string v) { serverId_ = std::move(v); }
  void setStyle(std::string v) { style_ = std::move(v); }
  // Takes the comma-separated form, such as "red,blue"; tag rows follow at the next insert() or
  // update().
  void setTags(std::string v) { tags_ = std::move(v); }
  void setLinkName(std::string v) { linkName_ = std::move(v); }
  void setLinkUrl(std::string v) { linkUrl_ = std::move(v); }
  void setLinkImageUrl(std::string v) { linkImageUrl_ = std::move(v); }
  void setLinkPageTitle(std::string v) { linkPageTitle_ = std::move(v); }
  void setLinkDescription(std::string v) { linkDescription_ = std::move(v); }
  void setAuthor(std::string v) { author_ = std::move(v); }

 private:
  // Start and end are kept in two separate pairs, plain and rmsdk. Setting one does not adjust the
  // other.
  std::string position_, positionEnd_, positionRmsdk_, positionRmsdkEnd_, content_, productEan_,
      serverId_, style_;
  // Zero until set; travels through column maps as decimal text.
  int64_t color_ = 0;
  // tags_ is stored twice: whole in the annotation's own row and split into tag rows by saveTags.
  std::string tags_, linkName_, linkUrl_, linkImageUrl_, linkPageTitle_, linkDescription_, author_;
};

// Unlike an annotation it has a single position instead of a start and an end, and no tags, so
// insert, update and remove are not overridden.
class Bookmark : public ActiveRecord {
 public:
  Bookmark() = default;
  explicit Bookmark(SqliteStatement& row);

  void toMap(ColumnMap& map) const override;
  void fromMap(const ColumnMap& map) override;
  int getTableId() const override { return kTableBookmarks; }

  // Appends to the list; a null product adds nothing.
  static void findByProduct(const Product* product, int sortCode,
                            std::vector<std::unique_ptr<Bookmark>>& list);
  // Zero for a null product, and also when the query fails.
  static int64_t countByProduct(const Product* product);
  // The last matching row, or null when none matches.
  static std::unique_ptr<Bookmark> findByServerId(const std::string& serverId);
  static std::unique_ptr<Bookmark> findById(int64_t id);

  const std::string& productEan() const { return productEan_; }
  const std::string& position() const { return position_; }
  const std::string& positionRmsdk() const { return positionRmsdk_; }
  const std::string& serverId() const { return serverId_; }
  const std::string& style() const { return style_; }
  int64_t getColor() const { return color_; }
  void setColor(int64_t v) { color_ = v; }
  void setProductEan(std::string v) { productEan_ = std::move(v); }
  void setPosition(std::string v) { position_ = std::move(v); }
  void setPositionRmsdk(std::string v) { positionRmsdk_ = std::move(v); }
  void setServerId(std::string v) { serverId_ = std::move(v); }
  void setStyle(std::string v) { style_ = std::move(v); }

 private:
  // Each of these texts is its own column, named in toMap, fromMap and the row constructor alike.
  std::string productEan_, position_, positionRmsdk_, serverId_, style_;
  int64_t color_ = 0;
};

}  // namespace TMClient_1_0
