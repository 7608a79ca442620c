// Array-tree arithmetic against the published tree-math vectors (1 to 512
// leaves). Direct paths, copaths and common ancestors, which the vectors do
// not list, are checked against the vectors' own parent and sibling columns.
#include <gtest/gtest.h>

#include <algorithm>

#include "mls/tests/vectors.h"
#include "mls/tree_math.h"

namespace mls {
namespace {

namespace tm = tree_math;

std::optional<uint32_t> column(const nlohmann::json& entry, const char* field, uint32_t node) {
  const auto& v = entry.at(field).at(node);
  if (v.is_null()) return std::nullopt;
  return v.get<uint32_t>();
}

TEST(TreeMath, PublishedVectors) {
  const auto vectors = test::load_vectors("mls/tree-math.json");
  ASSERT_FALSE(vectors.empty());
  for (size_t i = 0; i < vectors.size(); ++i) {
    const auto& v = vectors[i];
    const uint32_t n = v.at("n_leaves").get<uint32_t>();
    SCOPED_TRACE("entry " + std::to_string(i) + ", " + std::to_string(n) + " leaves");
    EXPECT_EQ(tm::node_width(n), v.at("n_nodes").get<uint32_t>());
    EXPECT_EQ(tm::root(n), v.at("root").get<uint32_t>());
    for (uint32_t x = 0; x < tm::node_width(n); ++x) {
      EXPECT_EQ(tm::left(x), column(v, "left", x)) << "left " << x;
      EXPECT_EQ(tm::right(x), column(v, "right", x)) << "right " << x;
      EXPECT_EQ(tm::parent(x, n), column(v, "parent", x)) << "parent " << x;
      EXPECT_EQ(tm::sibling(x, n), column(v, "sibling", x)) << "sibling " << x;

      // The chain of published parents, and the published siblings along it.
      std::vector<uint32_t> chain, siblings;
      for (auto p = std::optional<uint32_t>(x); p; p = column(v, "parent", *p)) {
        if (auto s = column(v, "sibling", *p)) siblings.push_back(*s);
        if (*p != x) chain.push_back(*p);
      }
      EXPECT_EQ(tm::direct_path(x, n), chain) << "direct path " << x;
      EXPECT_EQ(tm::copath(x, n), siblings) << "copath " << x;
    }
    // Common ancestor of two leaves: the first node both chains share.
    for (uint32_t a = 0; a < n; a += std::max<uint32_t>(1, n / 16)) {
      for (uint32_t b = 0; b < n; b += std::max<uint32_t>(1, n / 16)) {
        const uint32_t na = tm::leaf_to_node(a), nb = tm::leaf_to_node(b);
        std::vector<uint32_t> pa = tm::direct_path(na, n), pb = tm::direct_path(nb, n);
        pa.insert(pa.begin(), na);
        pb.insert(pb.begin(), nb);
        auto it = std::find_if(pa.begin(), pa.end(), [&](uint32_t p) {
          return std::find(pb.begin(), pb.end(), p) != pb.end();
        });
        ASSERT_NE(it, pa.end());
        EXPECT_EQ(tm::common_ancestor(na, nb), *it) << "leaves " << a << ", " << b;
      }
    }
  }
}

}  // namespace
}  // namespace mls
