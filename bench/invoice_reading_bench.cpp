// Reading invoice pictures through the host's route. Invoices are rendered
// from known lines (codes, English and Arabic names, GTINs, batches,
// expiries, quantities, prices) straight, tilted by 1°, photographed (2.5°,
// 70 %, grain, light from one side, JPEG 60) and tilted by 5°, and each is
// read by POST /api/invoice/ai/extract on a running host. Printed per
// picture kind: the lines right (card, quantity and price) beside the ceiling
// the parser and matcher reach on the same invoices' true text, the wrong
// lines offered as sure ("high"), and the route's time per picture beside a
// plain engine run (the same engine, the picture as it is, its own text).
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <tesseract/baseapi.h>

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/util/json.h"
#include "core/util/json_value.h"
#include "server/ocr/rendered_invoice.h"

using namespace kestov;
using namespace kestov::bench;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Has to stay at least LINES_PER_INVOICE, because make_invoice keeps drawing until it holds that
// many different cards.
constexpr int CATALOGUE = 1500;
constexpr int INVOICES = 3;
constexpr int LINES_PER_INVOICE = 12;
constexpr int IMAGE_WIDTH = 1600;
constexpr int FONT_PX = 26;
// Share of the ceiling to reach: up to 2.5° (and the photo), and at 5°.
constexpr double GOAL_SHARE = 0.90;
// With a ceiling of 36 lines, 27 right lines meet this goal (27 / 36 = 0.75), while GOAL_SHARE
// asks for 33 (32 / 36 is only 0.89).
constexpr double GOAL_SHARE_STEEP = 0.75;

const char* FORMS[] = {"Tablets", "Capsules", "Syrup", "Cream", "Drops"};
// The Arabic stems and forms below are picked with the same indexes as the English ones, so the
// paired arrays must keep the same order. The lengths 16 and 5 are written out in product_name and
// product_name_ar, and 416 there is 16 stems times 26 letters; a longer list needs those numbers
// changed too.
const char* STEMS[] = {"Zentrol", "Calvira", "Amoxa", "Dolerin", "Faverol", "Gastrin", "Hepaxo", "Ivera",
                       "Julmox", "Kardil", "Lumeron", "Motiva", "Nexofen", "Ostreal", "Pravix", "Quinor"};
const char* AR_STEMS[] = {"زنترول", "كالفيرا", "أموكسا", "دوليرين", "فافيرول", "جاسترين", "هيباكسو", "إيفيرا",
                          "جولموكس", "كارديل", "لوميرون", "موتيفا", "نيكسوفين", "أوستريال", "برافيكس", "كوينور"};
const char* AR_FORMS[] = {"أقراص", "كبسولات", "شراب", "كريم", "نقط"};

// The stem changes with each card, the letter every 16 cards and the strength every 416, so no two
// cards share an English name. Card 1499 gives stem 11, letter 93 % 26 = 15 (P), strength 100 + 3
// * 50 and form 93 % 5 = 3: "Motiva Pex 250mg Cream".
std::string product_name(int i) {
  return std::string(STEMS[i % 16]) + " " + std::string(1, char('A' + (i / 16) % 26)) + "ex " +
         std::to_string(100 + (i / 416) * 50) + "mg " + FORMS[(i / 16) % 5];
}
// Arabic names carry neither letter nor strength and repeat every 80 cards (16 stems by 5 forms),
// so cards 0 and 80 share one and the Arabic name alone cannot settle which card a line means.
std::string product_name_ar(int i) { return std::string(AR_STEMS[i % 16]) + " " + AR_FORMS[(i / 16) % 5]; }
std::string product_code(int i) { return std::to_string(10001 + i); }

// A GTIN-13 with its check digit, for every second card.
std::string product_gtin(int i) {
  if (i % 2 != 0) return "";
  std::string body = "622" + std::to_string(100000000 + i);
  int sum = 0;
  // The weights run 1, 3, 1, 3 from the left. For card 0 the body is 622100000000, the sum 6 + 6 +
  // 2 + 3 = 17 and the check digit 10 - 7 = 3. The outer % 10 on the next line turns a 10 into 0
  // when the sum is a multiple of ten.
  for (std::size_t k = 0; k < 12; ++k) sum += (body[k] - '0') * (k % 2 == 0 ? 1 : 3);
  return body + std::to_string((10 - sum % 10) % 10);
}

// The truth that score compares with: product is the card's index, not its code, and text is the
// row as it is printed on the page.
struct Line {
  int product;
  int qty;
  double price;
  std::string text;
};

// Prices are drawn as whole hundredths, so two decimals print them without loss.
std::string price_text(double p) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", p);
  return b;
}

// Draws different cards at random and prints a row for each. The generator is shared by all
// invoices and its seed is fixed, so adding, removing or reordering a draw changes every row after
// it and makes figures from earlier runs incomparable.
std::vector<Line> make_invoice(std::mt19937& rng) {
  std::vector<Line> lines;
  std::vector<int> used;
  while (lines.size() < LINES_PER_INVOICE) {
    const int p = int(rng() % CATALOGUE);
    // A card stands at most once on an invoice, so a code in an answer points to a single true
    // line. The same card may still appear on another invoice.
    if (std::find(used.begin(), used.end(), p) != used.end()) continue;
    used.push_back(p);
    // Quantities run from 1 to 60 and prices from 5.00 to 144.99. The braces fix the order of the
    // two draws, quantity first.
    Line l{p, 1 + int(rng() % 60), double(500 + rng() % 14000) / 100.0, ""};
    char batch[16];
    std::snprintf(batch, sizeof batch, "B%04u", unsigned(rng() % 10000));
    char expiry[16];
    std::snprintf(expiry, sizeof expiry, "%02u/20%02u", unsigned(1 + rng() % 12), unsigned(27 + rng() % 4));
    // Some suppliers print no expiry: a price under 20 then reads as one.
    const bool no_expiry = rng() % 8 == 0;
    // About one row in three prints the card's code; the others leave only the names and, for even
    // cards, the GTIN to find the card by. Two spaces part the columns, and a missing GTIN leaves
    // its column empty, with four spaces between the Arabic name and the batch.
    l.text = (rng() % 3 == 0 ? product_code(p) + "  " : std::string()) + product_name(p) + "  " + product_name_ar(p) + "  " +
             product_gtin(p) + "  " + batch + "  " + (no_expiry ? std::string() : std::string(expiry) + "  ") +
             std::to_string(l.qty) + "  " + price_text(l.price);
    lines.push_back(std::move(l));
  }
  return lines;
}

// The same lines go to the route as text for the ceiling and into the renderer for the pictures,
// so both runs are judged on identical content. The title, the column heads and the closing total
// are no true lines, and an item read from them can only count against the answer.
std::vector<std::string> page_text(const std::vector<Line>& lines, int number) {
  std::vector<std::string> out = {"فاتورة مشتريات رقم " + std::to_string(number) + " - مستودع الأمل للأدوية",
                                  "الكود  الصنف  الباركود  التشغيلة  الصلاحية  الكمية  السعر"};
  for (const Line& l : lines) out.push_back(l.text);
  out.push_back("الإجمالي");
  return out;
}

// One keep-alive connection to the host.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(ioc_), port_(port) {
    net::ip::tcp::resolver resolver(ioc_);
    net::connect(socket_, resolver.resolve("127.0.0.1", std::to_string(port)));
  }
  // Sends one request and waits for its whole answer, so nothing is left over for the next call
  // and a local buffer is enough. A status other than 200 or a body that is no JSON ends in die; a
  // failed write or read throws.
  Json post(const std::string& target, const Json& body) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(bhttp::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body.dump();
    // Sets the content length from the body, so it has to come after the body is filled.
    req.prepare_payload();
    bhttp::write(socket_, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64ull * 1024 * 1024);
    bhttp::read(socket_, buffer, parser);
    // With exceptions turned off, a body that does not parse comes back as discarded, and the
    // check below can still show its text.
    Json answer = Json::parse(parser.get().body(), nullptr, false);
    if (parser.get().result_int() != 200 || answer.is_discarded())
      die(target + " answered " + std::to_string(parser.get().result_int()) + ": " + parser.get().body().substr(0, 300));
    return answer;
  }

 private:
  net::io_context ioc_;
  net::ip::tcp::socket socket_;
  uint16_t port_;
};

struct Score {
  int right = 0;
  int wrong_high = 0;
};

// Lines read right (card, quantity and price), each true line used once, and
// items offered as "high" that are no true line.
Score score(const Json& answer, const std::vector<Line>& truth) {
  Score s;
  std::vector<bool> used(truth.size(), false);
  for (const Json& item : field_or_null(answer, "items")) {
    const Json& m = field_or_null(item, "match");
    // An item without a matched card counts neither as right nor as wrong.
    if (!m.is_object()) continue;
    const std::string code = value_as_string(field_or_null(m, "code"));
    const double qty = value_as_f64(field_or_null(item, "qty"));
    const double price = value_as_f64(field_or_null(item, "unit_price"));
    bool right = false;
    for (std::size_t i = 0; i < truth.size() && !right; ++i) {
      // Prices lie at least 0.01 apart, so 0.001 forgives the rounding of doubles without
      // accepting a neighbouring price.
      if (used[i] || product_code(truth[i].product) != code || qty != truth[i].qty || std::fabs(price - truth[i].price) > 0.001)
        continue;
      used[i] = right = true;
      ++s.right;
    }
    // A second item for a true line already used also lands here, so offering the same line twice
    // as "high" counts as wrong once.
    if (!right && value_as_string(field_or_null(m, "confidence")) == "high") ++s.wrong_high;
  }
  return s;
}

// The same engine and languages on the picture as it is, its text alone.
class PlainEngine {
 public:
  PlainEngine() {
    if (api_.Init(nullptr, "ara+eng", tesseract::OEM_LSTM_ONLY) != 0) die("engine");
    api_.SetPageSegMode(tesseract::PSM_AUTO);
  }
  // Times recognition only: the picture is decoded before the clock starts and the results are
  // cleared after it is read.
  double read_ms(const std::string& bytes) {
    Pix* pix = pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size());
    const auto t0 = Clock::now();
    omp_set_dynamic(1);
    api_.SetImage(pix);
    // GetUTF8Text runs the recognition and hands over an array that the caller must free; the text
    // itself is not needed.
    delete[] api_.GetUTF8Text();
    const double ms = ms_since(t0);
    api_.Clear();
    pixDestroy(&pix);
    return ms;
  }

 private:
  tesseract::TessBaseAPI api_;
};

// A high-water mark, in kilobytes on Linux. It never falls, so a difference of two calls shows
// only growth beyond the earlier peak.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("kestov-reading-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    // The inner block destroys the client and then the host before the folder is removed at the
    // end.
    BenchHost host(dir);
    Client client(host.http_port());
    for (int i = 0; i < CATALOGUE; ++i) {
      Json card = {{"code", product_code(i)}, {"name_en", product_name(i)}, {"name_ar", product_name_ar(i)},
                   {"selling_price", 12.5}};
      if (!product_gtin(i).empty()) card["gtin_list"] = Json::array({product_gtin(i)});
      if (!value_is_truthy(field_or_null(client.post("/api/catalog/save", card), "success"))) die("card " + product_code(i));
    }
    std::mt19937 rng(7);
    std::vector<std::vector<Line>> invoices;
    for (int n = 0; n < INVOICES; ++n) invoices.push_back(make_invoice(rng));

    int ceiling = 0;
    for (int n = 0; n < INVOICES; ++n) {
      std::string text;
      for (const std::string& l : page_text(invoices[n], n + 1)) text += l + "\n";
      // Counts what the route gets right when no picture has to be read, so the shares below
      // measure the loss from reading alone.
      ceiling += score(client.post("/api/invoice/ai/extract", {{"text", text}}), invoices[n]).right;
    }
    const int lines = INVOICES * LINES_PER_INVOICE;
    std::printf("invoice pictures read through /api/invoice/ai/extract: %d invoices of %d lines, %d cards; the parser "
                "reaches %d of %d lines on the true text (the ceiling)\n",
                INVOICES, LINES_PER_INVOICE, CATALOGUE, ceiling, lines);

    using ocr::rendered::Photo;
    struct Kind {
      const char* name;
      Photo photo;
      double goal;
    } kinds[] = {
        {"straight", Photo{}, GOAL_SHARE},
        {"tilted 1°", Photo{1.0}, GOAL_SHARE},
        {"phone photo 2.5°, 70 %, grain, side light, JPEG 60", Photo{2.5, 0.7, 18, true, 60}, GOAL_SHARE},
        {"tilted 5°", Photo{-5.0}, GOAL_SHARE_STEEP},
    };
    PlainEngine plain;
    // Taken after the cards are saved and the plain engine is loaded, so neither is counted as
    // growth. The plain runs in the loop are counted along with the route's.
    const long rss_before = peak_rss_kb();
    for (const Kind& k : kinds) {
      Score total;
      double route_ms = 0, plain_ms = 0;
      for (int n = 0; n < INVOICES; ++n) {
        const auto image = ocr::rendered::invoice_image(page_text(invoices[n], n + 1), IMAGE_WIDTH, FONT_PX, k.photo);
        // Rendering is left out of the time, but encoding the picture as a data URL, the HTTP
        // exchange and parsing the answer are in it; the plain run has none of these.
        const auto t0 = Clock::now();
        const Json answer = client.post("/api/invoice/ai/extract", {{"image", ocr::rendered::data_url(image)}});
        route_ms += ms_since(t0);
        if (!value_is_truthy(field_or_null(answer, "success"))) die(std::string(k.name) + ": " + answer.dump().substr(0, 300));
        const Score s = score(answer, invoices[n]);
        total.right += s.right;
        total.wrong_high += s.wrong_high;
        plain_ms += plain.read_ms(image.bytes);
      }
      // A ceiling of 0 gives a share of 0 instead of a division by zero, and the kind is then
      // reported as not met.
      const double share = ceiling > 0 ? double(total.right) / ceiling : 0;
      // One wrong line marked "high" fails the kind whatever its share. A missed goal only changes
      // the printed line; the program still returns 0.
      const bool met = share >= k.goal && total.wrong_high == 0;
      std::printf("  %s: %d of %d lines right, %.0f%% of the ceiling (goal ≥ %.0f%%); wrong lines marked high %d (goal 0); "
                  "%.0f ms per picture through the route beside %.0f ms for a plain engine run%s\n",
                  k.name, total.right, lines, 100.0 * share, 100.0 * k.goal, total.wrong_high, route_ms / INVOICES,
                  plain_ms / INVOICES, met ? "" : "  NOT MET");
    }
    std::printf("  peak memory of the bench process grew %.1f MB while reading (goal: reported)\n",
                (peak_rss_kb() - rss_before) / 1024.0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
