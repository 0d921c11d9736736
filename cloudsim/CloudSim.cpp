#include "cloudsim/CloudSim.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/WireMessage.h"
#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/accounts/Lending.pb.h"
#include "cloud/external/accounts/LumoStudy.pb.h"
#include "cloud/external/accounts/Purchase.pb.h"
#include "cloud/external/community/TMTinyUrl.pb.h"
#include "cloud/external/product/ProductInfo.pb.h"
#include "cloud/external/product/ProductInfoV2.pb.h"
#include "cloud/external/sync/sync.pb.h"
#include "cloud/external/sync/sync2.pb.h"

namespace lumo::cloudsim {

namespace fs = std::filesystem;

namespace {

// GiveBook passes this to the delivery counter as its start value. Delivery numbers also form the
// record names "L<number>" and "P<number>", so a number must not be used twice.
constexpr int64_t kFirstDeliveryId = 5'000'000'001;
constexpr const char* kContentPath = "/content/";
constexpr const char* kCoverPath = "/covers/";
constexpr const char* kUploadPath = "/tmcloud/RESTUpload";
constexpr const char* kAnalyticsPath = "/DeviceAnalyticsService/errors";
constexpr const char* kProductPagePath = "/communityportal/ServiceRequest.aspx";
// The update server's folder of the remote configuration: "<suffix>/<revision>/pc/config.xml"
// or "pc/config.xml" below it.
constexpr const char* kRemoteConfigFolder = "/PResources/download/quillo2/";
constexpr const char* kRemoteConfigFile = "pc/config.xml";
constexpr const char* kRemoteConfig = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<config><source>tm-cloudsim</source></config>\n";
// Uploads larger than this are refused rather than kept.
constexpr size_t kMaxUploadBytes = 16u << 20;

// A password that is easy to type: letters and digits without look-alikes.
std::string RandomPassword() {
  // The string has 31 characters, 23 letters and 8 digits, and the modulus below must match that
  // length. A change to one needs the same change to the other, or the index runs past the end or
  // leaves characters unused.
  static const char* kChars = "abcdefghjkmnpqrstuvwxyz23456789";
  unsigned char raw[12];
  RAND_bytes(raw, sizeof raw);
  std::string out;
  for (unsigned char c : raw) out += kChars[c % 31];
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Appends the unpacked bytes to out and reports whether the end was reached without an error. On
// false, out may already hold part of the data, so the caller must not use it.
bool ReadGzip(const std::string& path, std::string& out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // gzread gives 0 at the end of the data and a negative number on an error, so the loop stops for
  // both and only this test tells them apart.
  const bool ok = n == 0;
  gzclose(f);
  return ok;
}

// Written under a temporary name, flushed and renamed: a kill never leaves half a file.
void WriteWhole(const std::string& path, const std::string& bytes, mode_t mode) {
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the old file in one step. Two writers of the same path would share this name.
  const std::string part = path + ".part";
  // The mode given to open is reduced by the umask and has no effect on a .part file left from an
  // earlier run. The fchmod that follows sets the exact mode in both cases, before any content is
  // written.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + part);
  ::fchmod(fd, mode);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty input
  // skips the loop and gives an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + part);
    }
    done += static_cast<size_t>(n);
  }
  // The flush comes before the rename: otherwise the new name could reach the disk ahead of the
  // content. If the flush or the rename fails, the caller gets an exception and the file at path
  // is still the former one.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || std::rename(part.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot write " + path);
}

// Highest byte first, as PNG wants its numbers: 180 becomes 00 00 00 b4.
void PutBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers the type and the data, which is why body joins the two first. type must have at
// least four characters.
void PngChunk(std::string& out, const char* type, const std::string& data) {
  PutBE32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutBE32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                           static_cast<uInt>(body.size()))));
}

// A cover: a plain picture in a colour of the EAN.
std::string CoverPng(const std::string& ean) {
  const int w = 120, h = 180;
  // std::hash promises equal results only within one run of the program, so the colour of a cover
  // is steady while the service runs but is not a value to store or compare across builds.
  const uint32_t seed = static_cast<uint32_t>(std::hash<std::string>()(ean));
  // Each channel lies between 60 and 209, darker than the band's 245, so the band shows on every
  // colour. The three channels use different bits of the seed.
  const unsigned char r = 60 + seed % 150, g = 60 + (seed >> 8) % 150, b = 60 + (seed >> 16) % 150;
  std::string raw;
  for (int y = 0; y < h; ++y) {
    // Each PNG row starts with a filter byte, and 0 means the pixels follow unfiltered. With 3
    // bytes a pixel a row takes 1 + 120 * 3 = 361 bytes, and the picture 64980.
    raw.push_back('\0');
    for (int x = 0; x < w; ++x) {
      // With h = 180 this holds for rows 61 to 83, a light stripe 23 rows high.
      const bool band = y > h / 3 && y < h / 3 + 24;
      raw.push_back(static_cast<char>(band ? 245 : r));
      raw.push_back(static_cast<char>(band ? 245 : g));
      raw.push_back(static_cast<char>(band ? 245 : b));
    }
  }
  // compress needs room for the worst case and writes the real length back into size, so packed is
  // cut to that length afterwards.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  PutBE32(header, w);
  PutBE32(header, h);
  // Bit depth 8, colour type 2 (RGB), then the standard compression and filter methods and no
  // interlacing. The length is given because the text holds zero bytes, at which a plain C string
  // would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  PngChunk(png, "IHDR", header);
  PngChunk(png, "IDAT", packed);
  PngChunk(png, "IEND", "");
  return png;
}

// Guards names that become part of a file path or come from a URL. A slash is refused, so a name
// cannot reach into another folder, and so are empty names, names over 128 characters and names
// with two dots in a row.
bool SafeName(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
      return false;
  return s.find("..") == std::string::npos;
}

// Gives the format of a book from its file name, after dropping a final ".gz" and ignoring case:
// "Novel.PDF.gz" gives "pdf". Anything else, even a name without a dot, counts as "epub", so the
// result is one of two values.
std::string Extension(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "pdf" ? "pdf" : "epub";
}

// Splits at the last space: "Mary Ann Evans" becomes first name "Mary Ann" and last name "Evans".
// A name without a space goes whole into the last name.
void SplitName(const std::string& author, productinfo::ContributorV1* c) {
  const size_t space = author.rfind(' ');
  if (space == std::string::npos) {
    c->set_lastname(author);
  } else {
    c->set_firstname(author.substr(0, space));
    c->set_lastname(author.substr(space + 1));
  }
  c->set_role("Author");
}

}  // namespace

// The clock is chosen from options_, not from the parameter, which has been moved from by then.
// This relies on options_ being declared before clock_, as members are initialised in the order of
// their declaration.
CloudSim::CloudSim(CloudSimOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &SystemClock()) {
  // The folder is needed before anything else, since the state file, the book files and the TLS
  // folder all live below it. Its mode of 0700 also closes the content folder inside it to other
  // users.
  if (options_.dataFolder.empty()) throw std::runtime_error("the service needs a data folder");
  fs::create_directories(options_.dataFolder);
  fs::create_directories(options_.dataFolder + "/content");
  ::chmod(options_.dataFolder.c_str(), 0700);
  state_ = std::make_unique<ServiceState>(options_.dataFolder + "/" + kStateFile);
  ::chmod(state_->path().c_str(), 0600);
  // First, so a port that is taken fails the start before anything else serves; its requests
  // need only the state.
  if (options_.tls) {
    LoopbackHttpServer::Options plain;
    plain.port = options_.plainPort;
    plain.keepRequests = false;
    plain_ = std::make_unique<LoopbackHttpServer>(
        [this](const HttpRequest& r) { return ServePlainHttp(r); }, plain);
  }

  LoopbackCloudService::Options http;
  http.tls = options_.tls;
  http.port = options_.port;
  http.keepRequests = false;
  if (options_.tls) http.tlsFolder = options_.dataFolder + "/tls";
  cloud_ = std::make_unique<LoopbackCloudService>(http);
  cloud_->KeepRequests(false);
  cloud_->CheckPayloads(true);
  cloud_->SetLog([this](const std::string& line) { Log(line); });
  // Both models work on the same cloud_ and state_, so they come after these two. InstallCommands
  // registers through accounts_, and Seed writes through accounts_ and sync_, so both calls must
  // follow.
  accounts_ = std::make_unique<LoopbackAccountModel>(*cloud_, state_.get());
  sync_ = std::make_unique<LoopbackSyncModel>(*cloud_, state_.get());
  sync_->KeepRequests(false);
  // A page size of zero or less leaves the sync model at its own default.
  if (options_.syncPageSize > 0) sync_->SetPageSize(options_.syncPageSize);
  InstallCommands();
  Seed();
  if (options_.sntp)
    sntp_ = std::make_unique<LoopbackSntpServer>(options_.clock, LoopbackSntpServer::Advance(),
                                                 options_.sntpPort);
}

CloudSim::~CloudSim() {
  // The handlers use the models: no request may run while they go.
  if (plain_) plain_->Stop();
  cloud_->server().Stop();
  if (sntp_) sntp_->Stop();
}

std::string CloudSim::Host() const { return "127.0.0.1:" + std::to_string(Port()); }

// Falls back to the main address when no separate plain server runs, so a caller can use the
// result in both setups.
std::string CloudSim::PlainHost() const {
  return plain_ ? "127.0.0.1:" + std::to_string(plain_->port()) : Host();
}

void CloudSim::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// Time is read through clock_, so a clock passed in the options also governs the dates and expiry
// times in records and replies.
int64_t CloudSim::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch())
      .count();
}

// Makes the demo account on the first start and reads its password back on later ones. The demo
// books are added only on the start that makes the account, so changing that list later has no
// effect on an existing data folder.
void CloudSim::Seed() {
  const std::string demoFile = options_.dataFolder + "/demo-account";
  if (!accounts_->FindAccount(kDemoEmail)) {
    demoPassword_ = RandomPassword();
    // The password is written before the account exists: a kill in between leaves an unused
    // file, never an account nobody can sign in to.
    WriteWhole(demoFile, std::string(kDemoEmail) + "\n" + demoPassword_ + "\n", 0600);
    const int64_t demo = accounts_->AddAccount(kDemoEmail, demoPassword_, "Demo", "Reader");
    for (const CatalogueBook& book : options_.demoBooks) {
      // A book that cannot be read or has an unusable EAN is logged and skipped, so one bad entry
      // stops neither the other books nor the start.
      try {
        AddToCatalogue(book);
        GiveBook(demo, book.ean);
      } catch (const std::exception& e) {
        Log(std::string("demo book left out: ") + e.what());
      }
    }
  } else {
    // The file holds the e-mail on its first line and the password on its second, as written
    // above. The first line is read only to get past it. If the file is gone, the password stays
    // empty while the account itself still exists.
    std::istringstream in(ReadFile(demoFile));
    std::string email;
    std::getline(in, email);
    std::getline(in, demoPassword_);
  }
  // Called without a delivery number, so it goes over the deliveries of all accounts, on first and
  // later starts alike.
  RepairLibraryRecords();
}

// Copies the book into the content folder and then records it, so the source file is not needed
// afterwards. Adding the same EAN again replaces its entry. Bad input ends in an exception before
// anything is written.
void CloudSim::AddToCatalogue(const CatalogueBook& book) {
  if (!SafeName(book.ean)) throw std::runtime_error("unusable EAN \"" + book.ean + "\"");
  std::string bytes;
  if (book.file.size() > 3 && book.file.compare(book.file.size() - 3, 3, ".gz") == 0) {
    if (!ReadGzip(book.file, bytes)) throw std::runtime_error("cannot unpack " + book.file);
  } else {
    if (!fs::is_regular_file(book.file)) throw std::runtime_error("no file " + book.file);
    bytes = ReadFile(book.file);
  }
  if (bytes.empty()) throw std::runtime_error("empty file " + book.file);
  const std::string format = Extension(book.file);
  // The stored name is built from the EAN and the format, for example "123.epub", never from the
  // source's own name. The stored copy is unpacked, so a ".gz" does not appear in it.
  const std::string name = book.ean + "." + format;
  // The file comes before the row: if the write fails, no new catalogue row is made, so none
  // points at a file that was never stored.
  WriteWhole(options_.dataFolder + "/content/" + name, bytes, 0600);
  state_->Transaction([&](ServiceState::Tx& tx) {
    tx.Exec("INSERT OR REPLACE INTO catalogue(ean, title, author, publisher, format, file, size) "
            "VALUES(?, ?, ?, ?, ?, ?, ?)",
            {book.ean, book.title, book.author, book.publisher, format, name,
             static_cast<int64_t>(bytes.size())});
  });
}

std::optional<CloudSim::Book> CloudSim::FindBook(const std::string& ean) {
  auto rows = state_->Query(
      "SELECT ean, title, author, publisher, format, file, size FROM catalogue WHERE ean = ?",
      {ean});
  if (rows.empty()) return std::nullopt;
  // The values fill the members of Book by position, so the column order of the query and the
  // order of those members must stay in step.
  Book b{rows[0][0],
         rows[0][1],
         rows[0][2],
         rows[0][3],
         rows[0][4],
         rows[0][5],
         std::stoll(rows[0][6])};
  return b;
}

// Gives the book to the account once. A second call for the same pair finds the first delivery and
// returns its number, so repeating a purchase or a start makes no duplicate. An EAN outside the
// catalogue throws.
int64_t CloudSim::GiveBook(int64_t accountId, const std::string& ean) {
  auto book = FindBook(ean);
  if (!book) throw std::runtime_error("no book " + ean + " in the catalogue");
  int64_t delivery = 0;
  state_->Transaction([&](ServiceState::Tx& tx) {
    auto known = tx.Query("SELECT delivery_id FROM deliveries WHERE account_id = ? AND ean = ?",
                          {accountId, ean});
    if (!known.empty()) {
      delivery = std::stoll(known[0][0]);
      return;
    }
    // Taking the number, inserting the delivery and moving the counter on belong to one
    // transaction, so they take effect together. Delivery 5000000001 leaves the counter at
    // 5000000002.
    delivery = ServiceState::Counter(tx, "nextDeliveryId", kFirstDeliveryId);
    tx.Exec("INSERT INTO deliveries(delivery_id, account_id, ean) VALUES(?, ?, ?)",
            {delivery, accountId, ean});
    ServiceState::SetCounter(tx, "nextDeliveryId", delivery + 1);
  });
  // Runs after the transaction has ended and also for a delivery that was already known, so a
  // repeated call restores a missing record.
  RepairLibraryRecords(delivery);
  return delivery;
}

// Every delivery has its library record and its reading position (a kill between the writes of
// GiveBook leaves the delivery alone; the next start adds the records). The position is the
// service's to make: a device sends a book's position only once it has the service's record, so
// without one the place a user reached stays on that device.
void CloudSim::RepairLibraryRecords(std::optional<int64_t> onlyDelivery) {
  // The join leaves out a delivery whose book has no catalogue row, since title, format and size
  // come from there. The column order fixes the row indexes used below.
  std::string sql =
      "SELECT d.delivery_id, d.account_id, d.ean, c.title, c.author, c.publisher, c.format, c.size "
      "FROM deliveries d JOIN catalogue c ON c.ean = d.ean";
  std::vector<SqlValue> values;
  if (onlyDelivery) {
    sql += " WHERE d.delivery_id = ?";
    values.emplace_back(*onlyDelivery);
  }
  for (const auto& row : state_->Query(sql, values)) {
    LoopbackSyncModel::Record existing;
    const std::string positionGuid = "P" + row[0];
    // The position is handled before the library record because the check for the latter ends the
    // round early. An existing position is left alone: writing it again would throw the reader's
    // place back to the start.
    if (!sync_->Find(row[1], tmsync::READPOSITION, positionGuid, existing)) {
      tmsync::ReadPositionV1 position;
      position.set_id(std::stoll(row[0]));
      position.set_ean(row[2]);
      // Not read yet: a time would sort the book among those read last (the indexer's order).
      position.set_lastupdated(0);
      sync_->Put(row[1], tmsync::READPOSITION, positionGuid, position);
    }
    const std::string guid = "L" + row[0];
    if (sync_->Find(row[1], tmsync::LIBRARYOBJECT, guid, existing)) continue;
    DeliveredBook delivered;
    delivered.delivery = std::stoll(row[0]);
    delivered.ean = row[2];
    // This is the time the record is made, which for a record added by a later start is not the
    // time of the delivery.
    delivered.dateAdded = NowSeconds();
    delivered.title = row[3];
    delivered.pdf = row[6] == "pdf";
    delivered.size = static_cast<int32_t>(std::stoll(row[7]));
    delivered.publisher = row[5];
    delivered.coverUrl = BaseUrl() + kCoverPath + row[2] + ".png";
    tmsync::LibraryV2 book = DeliveredBookRecord(delivered);
    // An empty author adds no contributor at all, rather than one with a blank name.
    if (!row[4].empty())
      SplitName(row[4], book.mutable_library()->mutable_item()->add_contributors());
    sync_->Put(row[1], tmsync::LIBRARYOBJECT, guid, book);
  }
}

// Registers a handler for each command. Those that work on an account's data go through
// accounts_->ServeSignedIn and get the account from SignedInAccount, never from the payload.
// Catalogue and fixed data are registered on cloud_ directly and need no account.
void CloudSim::InstallCommands() {
  cloud_->On("GetUTCTime", [this](const CloudRequest&) {
    account::GetUTCTimeResponseV1 r;
    r.set_lngutctime(NowSeconds());
    return CloudReply::WithPayload(r);
  });
  accounts_->ServeSignedIn("sync", [this](const CloudRequest& r) {
    // The optional wait blocks the thread that handles this request, which makes a slow sync
    // possible to observe.
    if (options_.syncDelay.count() > 0) std::this_thread::sleep_for(options_.syncDelay);
    return sync_->Serve(r);
  });
  accounts_->ServeSignedIn("GetUrlsAndLicense",
                           [this](const CloudRequest& r) { return DownloadUrls(r); });
  accounts_->ServeSignedIn("Purchase", [this](const CloudRequest& r) { return Purchase(r); });
  cloud_->On("ProductDetails", [this](const CloudRequest& r) { return ProductDetails(r); });
  cloud_->On("ProductSynopsis", [this](const CloudRequest& r) {
    productinfo::ProductSynopsisRequestV1 req;
    r.PayloadAs(&req);
    auto book = FindBook(req.ean());
    if (!book) return CloudReply::WithError("SIM1201", "no product " + req.ean());
    productinfo::ProductSynopsisResponseV1 reply;
    reply.set_ean(book->ean);
    // Builds the text from the catalogue, such as "Emma, by Jane Austen.", or just "Emma." when no
    // author is known.
    reply.set_synopsis(book->title + (book->author.empty() ? "" : ", by " + book->author) + ".");
    reply.set_hash(book->ean);
    // The reply may be kept for 86400 seconds, one day from now.
    reply.set_expirytime(NowSeconds() + 86400);
    return CloudReply::WithPayload(reply);
  });

  // Lending: an offer is taken for a book the account has; the rest are acknowledged.
  accounts_->ServeSignedIn("LendOffer", [this](const CloudRequest& r) {
    account::LendOfferRequestV2 req;
    r.PayloadAs(&req);
    const int64_t account = accounts_->SignedInAccount(r);
    // The delivery must match both the number sent and the signed-in account, so a number that
    // belongs to someone else gives the same error as an unknown one.
    auto rows = state_->Query("SELECT ean FROM deliveries WHERE delivery_id = ? AND account_id = ?",
                              {req.deliveryid(), account});
    if (rows.empty()) return CloudReply::WithError("SIM1202", "the account has no such book");
    account::LendOfferResponseV1 reply;
    reply.set_ean(rows[0][0]);
    return CloudReply::WithPayload(reply);
  });
  for (const char* command : {"LendOfferAccepted", "LendOfferRejected", "LendOfferReturned"}) {
    accounts_->ServeSignedIn(command,
                             [](const CloudRequest&) { return CloudReply::WithPayloadBytes(""); });
  }

  // Profile and payment data. Card numbers are kept only as their last four digits.
  accounts_->ServeSignedIn("GetAccountCCs", [this](const CloudRequest& r) {
    const int64_t account = accounts_->SignedInAccount(r);
    account::PaymentMethodsResponseV1 reply;
    for (const auto& row :
         state_->Query("SELECT payment_id, masked_number, type, first_name, last_name, "
                       "expired_month, expired_year, is_default FROM payment_cards "
                       "WHERE account_id = ? ORDER BY payment_id",
                       {account})) {
      auto* p = reply.add_paymenttype();
      p->set_paymentid(row[0]);
      p->set_cardnumber(row[1]);
      p->set_type(row[2]);
      p->set_firstname(row[3]);
      p->set_lastname(row[4]);
      p->set_expiredmonth(std::stoi(row[5]));
      p->set_expiredyear(std::stoi(row[6]));
      p->set_default_(std::stoi(row[7]));
    }
    auto address =
        state_->Query("SELECT address FROM billing_addresses WHERE account_id = ?", {account});
    // The address is kept as a serialized message, so it is parsed straight into the reply.
    // Without a stored address the reply has no address entry, which differs from an empty one.
    if (!address.empty()) TMClient::ParseWireMessage(address[0][0], reply.add_address());
    return CloudReply::WithPayload(reply);
  });
  // Shared by adding and updating a card. It returns false, with nothing written, when the number
  // has too few digits, and the two handlers turn that into an error reply.
  auto keepCard = [this](const CloudRequest& r, const account::PaymentTypeV1& card, bool update) {
    const int64_t account = accounts_->SignedInAccount(r);
    std::string digits;
    for (char c : card.cardnumber())
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    // Spaces and dashes have been dropped by now. At least 12 digits are required, which also
    // keeps the subtraction of 4 below from wrapping. An update must carry the full number too,
    // since the masked form has only four digits.
    if (digits.size() < 12) return false;
    // A number of 16 digits is stored as 12 stars and the last 4 digits, so the length stays
    // visible but the rest does not.
    const std::string masked =
        std::string(digits.size() - 4, '*') + digits.substr(digits.size() - 4);
    // An update keeps the id it was sent and so replaces that card. Adding ignores any id in the
    // request and makes a new one.
    const std::string id =
        update && !card.paymentid().empty() ? card.paymentid() : "card-" + RandomHex(6);
    state_->Transaction([&](ServiceState::Tx& tx) {
      // Clears the former default in the same transaction as the new card is written, so an
      // account does not end up with two defaults or, after a failure, with none.
      if (card.default_())
        tx.Exec("UPDATE payment_cards SET is_default = 0 WHERE account_id = ?", {account});
      tx.Exec(
          "INSERT OR REPLACE INTO payment_cards(account_id, payment_id, masked_number, type, first_name, "
          "last_name, expired_month, expired_year, is_default) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {account, id, masked, card.type(), card.firstname(), card.lastname(),
           int64_t{card.expiredmonth()}, int64_t{card.expiredyear()}, int64_t{card.default_()}});
    });
    return true;
  };
  // keepCard is captured by copy because the handler outlives this method, where keepCard is a
  // local variable.
  accounts_->ServeSignedIn("AddCreditCard", [keepCard](const CloudRequest& r) {
    account::AddCreditCardRequestV1 req;
    r.PayloadAs(&req);
    if (!keepCard(r, req.paymenttype(), false))
      return CloudReply::WithError("SIM1301", "not a card number");
    account::AddCreditCardResponseV1 reply;
    reply.set_status(1);
    return CloudReply::WithPayload(reply);
  });
  accounts_->ServeSignedIn("UpdateCreditCard", [keepCard](const CloudRequest& r) {
    account::UpdateCreditCardRequestV1 req;
    r.PayloadAs(&req);
    if (!keepCard(r, req.paymenttype(), true))
      return CloudReply::WithError("SIM1301", "not a card number");
    account::UpdateCreditCardResponseV1 reply;
    reply.set_status(1);
    return CloudReply::WithPayload(reply);
  });
  accounts_->ServeSignedIn("GetBillingAddress", [this](const CloudRequest& r) {
    account::GetBillingAddressResponseV1 reply;
    auto rows = state_->Query("SELECT address FROM billing_addresses WHERE account_id = ?",
                              {accounts_->SignedInAccount(r)});
    if (!rows.empty()) TMClient::ParseWireMessage(rows[0][0], reply.add_addressv1());
    return CloudReply::WithPayload(reply);
  });
  accounts_->ServeSignedIn("UpdateBillingAddress", [this](const CloudRequest& r) {
    account::UpdateBillingAddressRequestV1 req;
    r.PayloadAs(&req);
    const int64_t account = accounts_->SignedInAccount(r);
    state_->Transaction([&](ServiceState::Tx& tx) {
      // The whole message is stored as bytes, in the form that GetBillingAddress and GetAccountCCs
      // parse back. The three must agree on the message type.
      tx.Exec("INSERT OR REPLACE INTO billing_addresses(account_id, address) VALUES(?, ?)",
              {account, Blob{TMClient::SerializeWireMessage(req.addressv1())}});
    });
    account::UpdateBillingAddressResponseV1 reply;
    reply.set_status(true);
    return CloudReply::WithPayload(reply);
  });
  cloud_->On("CCMasterData", [](const CloudRequest&) {
    account::CCMasterDataResponseV1 reply;
    for (auto [type, name] : {std::pair{"VI", "Visa"}, std::pair{"MC", "Mastercard"}}) {
      auto* t = reply.add_cctypes();
      t->set_cctype(type);
      t->set_ccname(name);
    }
    auto* c = reply.add_countries();
    c->set_countrycode("US");
    c->set_countryname("United States");
    return CloudReply::WithPayload(reply);
  });
  cloud_->On("GetSecurityQuestion", [](const CloudRequest&) {
    account::SecurityQuestionResponseV1 reply;
    auto* q = reply.add_question();
    q->set_id(1);
    q->set_question("What was the name of your first school?");
    return CloudReply::WithPayload(reply);
  });
  cloud_->On("GetSchools", [](const CloudRequest&) {
    account::GetSchoolsResponseV1 reply;
    auto* s = reply.add_schools();
    s->set_id(1);
    s->set_name("Demo College");
    s->set_state("NY");
    s->set_country("US");
    return CloudReply::WithPayload(reply);
  });
  accounts_->ServeSignedIn("SetSchool", [](const CloudRequest&) {
    account::SetSchoolResponseV1 reply;
    reply.set_status(1);
    return CloudReply::WithPayload(reply);
  });
  accounts_->ServeSignedIn("RedeemAccessCode", [](const CloudRequest&) {
    account::RedeemAccessCodeResponseV1 reply;
    reply.set_isredeem(false);
    return CloudReply::WithPayload(reply);
  });
  cloud_->On("CreateTMTinyUrl", [this](const CloudRequest& r) {
    community::CreateTMTinyUrlRequestV1 req;
    r.PayloadAs(&req);
    community::CreateTMTinyUrlResponseV1 reply;
    // The last part is a number from 0 to 1000000006 made from the link's hash, so the same link
    // gets the same short address within one run.
    reply.set_tinyurl(BaseUrl() + "/t/" +
                      std::to_string(std::hash<std::string>()(req.link()) % 1000000007));
    return CloudReply::WithPayload(reply);
  });
  // A command without a handler gets an error reply and a log line, so a client's unexpected call
  // can be seen.
  cloud_->SetDefaultHandler([this](const CloudRequest& r) {
    Log("no such command: " + r.command);
    return CloudReply::WithError("SIM404", "no reply for command " + r.command);
  });
  cloud_->SetHttpHandler([this](const HttpRequest& r) { return ServeHttp(r); });
}

// Answers with a URL whose ticket stands for one delivery of one account. The file is not touched
// here: ServeContent looks it up when the URL is fetched.
CloudReply CloudSim::DownloadUrls(const CloudRequest& request) {
  account::UrlsAndLicenseRequestV1 req;
  request.PayloadAs(&req);
  const int64_t account = accounts_->SignedInAccount(request);
  auto rows =
      state_->Query("SELECT d.ean, c.format FROM deliveries d JOIN catalogue c ON c.ean = d.ean "
                    "WHERE d.delivery_id = ? AND d.account_id = ?",
                    {req.deliveryid(), account});
  // Another account's delivery is refused like one that does not exist.
  if (rows.empty()) return CloudReply::WithError("SIM1203", "the account has no such delivery");
  std::string ticket;
  state_->Transaction([&](ServiceState::Tx& tx) {
    // A ticket is made once for each account and delivery and then reused, so a URL handed out
    // earlier still works after the device asks again.
    auto known =
        tx.Query("SELECT ticket FROM download_tickets WHERE account_id = ? AND delivery_id = ?",
                 {account, req.deliveryid()});
    if (!known.empty()) {
      ticket = known[0][0];
      return;
    }
    ticket = RandomHex(20);
    tx.Exec("INSERT INTO download_tickets(ticket, account_id, delivery_id) VALUES(?, ?, ?)",
            {ticket, account, req.deliveryid()});
  });
  account::UrlsAndLicenseResponseV1 reply;
  reply.set_deliveryid(req.deliveryid());
  reply.set_ean(rows[0][0]);
  reply.set_environment("cloudsim");
  reply.set_mediatype(rows[0][1] == "pdf" ? "application/pdf" : "application/epub+zip");
  auto* url = reply.add_downloadurls();
  url->set_key("content");
  // Gives "/content/<ticket>/<ean>.<format>". ServeHttp reads only the ticket, and the file name
  // after it just gives the download a readable ending.
  url->set_url(BaseUrl() + kContentPath + ticket + "/" + rows[0][0] + "." + rows[0][1]);
  return CloudReply::WithPayload(reply);
}

CloudReply CloudSim::ProductDetails(const CloudRequest& request) {
  productinfo::ProductDetailsRequestV2 req;
  request.PayloadAs(&req);
  auto book = FindBook(req.ean());
  if (!book) return CloudReply::WithError("SIM1201", "no product " + req.ean());
  productinfo::ProductDetailsResponseV2 reply;
  auto* p = reply.mutable_product();
  p->set_ean(book->ean);
  p->set_availableforsale(true);
  p->set_producttype(productinfo::EBOOK);
  p->set_formatcode(book->format == "pdf" ? "PDF" : "EPUB");
  p->set_filesize(static_cast<int32_t>(book->size));
  p->add_titles(book->title);
  // Publisher and author are left unset when the catalogue has none, so the client sees a missing
  // field rather than an empty one.
  if (!book->publisher.empty()) p->set_publisher(book->publisher);
  if (!book->author.empty()) SplitName(book->author, p->add_contributors());
  auto* image = p->mutable_images()->mutable_largeimage();
  image->set_url(BaseUrl() + kCoverPath + book->ean + ".png");
  image->set_imagetype(commons::LARGE_IMAGE);
  reply.set_hash(book->ean);
  reply.set_expirytime(NowSeconds() + 86400);
  return CloudReply::WithPayload(reply);
}

CloudReply CloudSim::Purchase(const CloudRequest& request) {
  account::PurchaseRequestV1 req;
  request.PayloadAs(&req);
  // Checked first, because GiveBook would throw for an unknown EAN where the client should get an
  // error reply.
  if (!FindBook(req.ean())) return CloudReply::WithError("SIM1201", "no product " + req.ean());
  // No card is looked at and nothing is charged. Buying a book the account already has succeeds
  // again with the same delivery.
  GiveBook(accounts_->SignedInAccount(request), req.ean());
  account::PurchaseResponseV1 reply;
  reply.set_ean(req.ean());
  reply.set_environment("cloudsim");
  // The book and its new reading position, so the device's next sync brings both together.
  return CloudReply::WithPayload(reply).Notify(notification::SYNC_LO).Notify(notification::SYNC_RP);
}

// Picks the answer by path. Content, covers and the remote configuration match by prefix, the
// others only as a whole path. What matches nothing is logged and gets 404.
HttpResponse CloudSim::ServeHttp(const HttpRequest& request) {
  const std::string& path = request.path;
  if (path.rfind(kContentPath, 0) == 0) {
    const std::string rest = path.substr(std::string(kContentPath).size());
    // For "/content/ab12/123.epub" the ticket is "ab12". Without a second slash the whole rest is
    // taken as the ticket.
    return ServeContent(request, rest.substr(0, rest.find('/')));
  }
  if (path.rfind(kCoverPath, 0) == 0) {
    std::string ean = path.substr(std::string(kCoverPath).size());
    // The ".png" ending is optional: "/covers/123.png" and "/covers/123" give the same picture.
    // Only an EAN in the catalogue has a cover, and the picture is drawn anew for each request.
    if (ean.size() > 4 && ean.compare(ean.size() - 4, 4, ".png") == 0) ean.resize(ean.size() - 4);
    if (!SafeName(ean) || !FindBook(ean)) return HttpResponse::Text(404, "no cover");
    return HttpResponse::ServeRange(request, CoverPng(ean), "image/png");
  }
  // Only the start and the end of the path are compared, so any suffix and revision in between get
  // the same configuration. The length test keeps the subtraction from wrapping below zero.
  if (path.rfind(kRemoteConfigFolder, 0) == 0 && path.size() >= std::strlen(kRemoteConfigFile) &&
      path.compare(path.size() - std::strlen(kRemoteConfigFile), std::string::npos,
                   kRemoteConfigFile) == 0)
    return HttpResponse::Text(200, kRemoteConfig, "text/xml");
  if (path == kUploadPath) return KeepUpload(request, "log");
  if (path == kAnalyticsPath) return KeepUpload(request, "analytics");
  if (path == kProductPagePath) {
    // A request without the parameter gives an empty EAN, which SafeName refuses, so it ends in
    // the same 404 as an unknown book.
    const std::string ean = request.QueryParam("ean").value_or("");
    auto book = SafeName(ean) ? FindBook(ean) : std::nullopt;
    if (!book) return HttpResponse::Text(404, "no product");
    return HttpResponse::Text(200, "<html><body><h1>" + book->title + "</h1></body></html>",
                              "text/html");
  }
  Log("no such path: " + request.method + " " + path);
  return HttpResponse::Text(404, "not found");
}

// Only what the client sends over plain http; the envelope, content, covers and log uploads
// stay behind TLS, so nothing secret is answered in the clear.
HttpResponse CloudSim::ServePlainHttp(const HttpRequest& request) {
  if (request.path == kProductPagePath || request.path == kAnalyticsPath) return ServeHttp(request);
  Log("refused over plain http: " + request.method + " " + request.path);
  return HttpResponse::Text(404, "not served over plain http");
}

// The ticket alone decides who may read: no sign-in is asked for here, so whoever holds the URL
// can fetch the book.
HttpResponse CloudSim::ServeContent(const HttpRequest& request, const std::string& ticket) {
  if (request.method != "GET" && request.method != "HEAD")
    return HttpResponse::Text(405, "content is read with GET");
  if (!SafeName(ticket)) return HttpResponse::Text(404, "not found");
  // The ticket leads to its delivery, the delivery to the book, and the book to the stored file.
  // The join also compares the account, and the file name comes from the catalogue, never from the
  // URL.
  auto rows = state_->Query(
      "SELECT c.file FROM download_tickets t JOIN deliveries d ON d.delivery_id = t.delivery_id "
      "AND d.account_id = t.account_id JOIN catalogue c ON c.ean = d.ean WHERE t.ticket = ?",
      {ticket});
  if (rows.empty() || !SafeName(rows[0][0])) return HttpResponse::Text(404, "not found");
  const std::string file = options_.dataFolder + "/content/" + rows[0][0];
  if (!fs::is_regular_file(file)) return HttpResponse::Text(404, "not found");
  // The whole file is read into memory even when only a range is asked for.
  HttpResponse r = HttpResponse::ServeRange(request, ReadFile(file));
  // The answer is first built as for GET, so that a HEAD request gets the same status and headers,
  // and only then loses its body.
  if (request.method == "HEAD") r.body.clear();
  return r;
}

// Stores a posted body with its kind and time. The limit is 16777216 bytes, and a body of exactly
// that size is still kept.
HttpResponse CloudSim::KeepUpload(const HttpRequest& request, const std::string& kind) {
  if (request.method != "POST") return HttpResponse::Text(405, "uploads are posted");
  if (request.body.size() > kMaxUploadBytes) return HttpResponse::Text(413, "too large");
  // The device id and build, never the device token.
  std::string detail;
  for (const char* name : {"HDR_DEVICE_ID", "HDR_TYPE", "HDR_BUILD_INFO", "COUNT"}) {
    // Each value is looked for among the headers first and then in the query. Those found become
    // lines such as "COUNT=3", and those missing are left out.
    auto v = request.Header(name);
    if (!v) v = request.QueryParam(name);
    if (v) detail += std::string(name) + "=" + *v + "\n";
  }
  state_->Transaction([&](ServiceState::Tx& tx) {
    tx.Exec("INSERT INTO uploads(kind, received, detail, body) VALUES(?, ?, ?, ?)",
            {kind, NowSeconds(), detail, Blob{request.body}});
  });
  return HttpResponse::Text(200, "OK");
}

}  // namespace lumo::cloudsim
