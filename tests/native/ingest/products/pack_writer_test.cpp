/*
 * Drives the pack writer through its channel: records are sent as messages, spooled to one file
 * behind an 8-byte header, and then published as a flat or bucketed pack that is opened again and
 * read. Senders taken from a link are dropped before the writer is called, so no sender outside
 * the link stays open. A publish also takes the previous pack and a manifest of paths, which
 * together decide what is carried over. The expected offsets and sizes follow from the record
 * form: path length, path, product length, product, with 4 bytes for each length.
 */
#include "ingest/products/pack_writer.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/mapped_file.h"
#include "fs_fixture.h"
#include "watchdog.h"

namespace tembic {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(PackWriter, EmptyInputSpoolsOnlyTheHeader) {
  TempTree t;
  auto link = make_pack_writer_link(t.root(), nullptr, t.root(), false);
  auto entries = spool_pack_records(link, {});
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  EXPECT_TRUE(entries->empty());
  // The length 8 is passed explicitly because the header contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(*read_file_no_follow(pack_spool_path(t.root()), 1ull << 30), std::string("TPPK\x02\0\0\0", 8));
}

TEST(PackWriter, RecordsSpooledInArrivalOrder) {
  Watchdog dog("pack spool");
  TempTree t;
  auto link = make_pack_writer_link(t.root(), nullptr, t.root(), false);
  Sender<PackMessage> tx = link.input_tx;
  std::thread sender([tx]() mutable {
    // The shortest possible record: two zero lengths and no text, so it takes 8 bytes. Its path is
    // not in the list given to spool_pack_records, yet it must be spooled and returned like the
    // other.
    EXPECT_EQ(tx.send({"", {}}), SendStatus::Ok);
    EXPECT_EQ(tx.send({"/r/a.py", bytes("PRODUCT")}), SendStatus::Ok);
  });
  sender.join();
  // The thread's copy of the sender is gone after the join; this drops the test's own.
  tx.reset();
  auto entries = spool_pack_records(link, {"/r/a.py"});
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].spooled->offset, 16u);  // an empty record: product at its start + 8
  EXPECT_EQ((*entries)[0].spooled->length, 0u);
  // The empty record fills bytes 8 to 15, so the second starts at 16. Its product follows two
  // 4-byte lengths and the 7 bytes of "/r/a.py", at 16 + 15 = 31.
  EXPECT_EQ((*entries)[1].spooled->offset, 16u + 8u + 7u);
  EXPECT_EQ((*entries)[1].spooled->length, 7u);
  std::string want("TPPK\x02\0\0\0", 8);
  want += std::string(8, '\0');
  want += std::string("\x07\0\0\0/r/a.py\x07\0\0\0PRODUCT", 22);
  EXPECT_EQ(*read_file_no_follow(pack_spool_path(t.root()), 1ull << 30), want);
  // The writer's input is gone: later sends fail.
  EXPECT_FALSE(link.input_rx);
}

TEST(PackWriter, CarriesUnsentFilesOfThePreviousPack) {
  Watchdog dog("pack carry");
  TempTree t;
  std::string g1 = t.path("g1"), g2 = t.path("g2");
  t.mkdir("g1");
  t.mkdir("g2");
  // The second round publishes bucketed packs into the directories that still hold the flat packs
  // of the first round.
  for (bool bucketed : {false, true}) {
    auto first = make_pack_writer_link(g1, nullptr, t.root(), bucketed);
    {
      Sender<PackMessage> tx = first.input_tx;
      ASSERT_EQ(tx.send({t.path("a.py"), bytes("old a")}), SendStatus::Ok);
      ASSERT_EQ(tx.send({t.path("b.py"), bytes("old b")}), SendStatus::Ok);
    }
    ASSERT_TRUE(publish_product_pack(first, {t.path("a.py"), t.path("b.py")}).ok());
    auto prior = open_products(g1, t.root());
    ASSERT_TRUE(prior);

    auto second = make_pack_writer_link(g2, prior, t.root(), bucketed);
    {
      Sender<PackMessage> tx = second.input_tx;
      ASSERT_EQ(tx.send({t.path("a.py"), bytes("new a")}), SendStatus::Ok);
    }
    auto manifest = std::vector<std::string>{t.path("a.py"), t.path("b.py"), t.path("c.py")};
    // In the first round g3 does not exist yet, since making a link needs no directory; it is
    // created before the publish. The link starts from g1's pack, not g2's, so "old a" is expected
    // from it further down.
    auto third = make_pack_writer_link(t.path("g3"), prior, t.root(), bucketed);
    ASSERT_TRUE(publish_product_pack(second, manifest).ok());
    auto pack = open_products(g2, t.root());
    ASSERT_TRUE(pack);
    EXPECT_EQ(as_text(*pack_product_bytes(*pack, t.path("a.py"))), "new a");  // sent: not carried again
    EXPECT_EQ(as_text(*pack_product_bytes(*pack, t.path("b.py"))), "old b");  // carried
    EXPECT_FALSE(pack_find_entry(*pack, t.path("c.py")).has_value());

    // A file that can no longer be read drops its stale product.
    t.mkdir("g3");
    {
      Sender<PackMessage> tx = third.input_tx;
      // The third field marks the file as unreadable. Although b.py is in both the manifest and
      // the prior pack, the mark keeps its old product from being carried.
      ASSERT_EQ(tx.send({t.path("b.py"), {}, true}), SendStatus::Ok);
    }
    ASSERT_TRUE(publish_product_pack(third, manifest).ok());
    auto after = open_products(t.path("g3"), t.root());
    ASSERT_TRUE(after);
    EXPECT_EQ(as_text(*pack_product_bytes(*after, t.path("a.py"))), "old a");
    EXPECT_FALSE(pack_find_entry(*after, t.path("b.py")).has_value());
  }
}

TEST(PackWriter, BucketedWithoutRootFailsAfterSpooling) {
  TempTree t;
  auto link = make_pack_writer_link(t.root(), nullptr, std::nullopt, true);
  {
    Sender<PackMessage> tx = link.input_tx;
    ASSERT_EQ(tx.send({"a.py", bytes("p")}), SendStatus::Ok);
  }
  auto st = publish_product_pack(link, {"a.py"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "bucketed pack publish requires the canonical tree root");
  // The failure comes after spooling and leaves the spool in place: 8 bytes of header, 8 of
  // lengths, 4 of path and 1 of product, 21 in all.
  EXPECT_EQ(read_file_no_follow(pack_spool_path(t.root()), 1ull << 30)->size(), 8u + 8u + 4u + 1u);
}

TEST(PackWriter, BufferPoolKeepsBuffersUpTo8MiB) {
  auto link = make_pack_writer_link("/nonexistent", nullptr, std::nullopt, false);
  std::vector<uint8_t> fits;
  // Capacity decides, not size: this buffer holds one byte and has the capacity of 8388608 that is
  // still kept, while the empty one below asks for one byte more and is dropped.
  fits.reserve(8u << 20);
  fits.push_back(1);
  std::vector<uint8_t> too_big;
  too_big.reserve((8u << 20) + 1);
  return_pack_buffer(link.pool_tx, std::move(fits));
  return_pack_buffer(link.pool_tx, std::move(too_big));
  std::optional<std::vector<uint8_t>> got;
  ASSERT_EQ(link.pool_rx.try_recv(got), RecvStatus::Ok);
  EXPECT_TRUE(got->empty());
  EXPECT_GE(got->capacity(), 8u << 20);
  EXPECT_EQ(link.pool_rx.try_recv(got), RecvStatus::Empty);
}

}  // namespace
}  // namespace tembic
