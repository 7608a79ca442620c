// The rows of one stored group as one input of the stored-state fuzz target:
// its id, the three columns of its mls_groups row, its tree nodes and its
// past epochs, in the library's own TLS form. The seed writer dumps real
// groups in this form; the target writes them into an empty database and
// loads the group from there.
#pragma once

#include <cstdint>
#include <vector>

#include "mls/codec.h"
#include "mls/connection.h"

namespace quorin::fuzz {

struct NodeRow {
  uint32_t node = 0;
  mls::Bytes data;
  MLS_TLS_FIELDS(node, data)
};

struct PastRow {
  uint64_t epoch = 0;
  mls::Bytes data;
  MLS_TLS_FIELDS(epoch, data)
};

struct StoredRows {
  mls::Bytes group_id;
  mls::Bytes state;
  mls::Bytes ratchets;
  mls::Bytes past_epochs;
  std::vector<NodeRow> nodes;
  std::vector<PastRow> past;
  MLS_TLS_FIELDS(group_id, state, ratchets, past_epochs, nodes, past)
};

// Replaces every stored group of `conn` by the one `rows` describe; a row
// given twice keeps the last one.
inline mls::DbResult<quorin::Unit> put_rows(mls::Connection& conn, const StoredRows& rows) {
  QTRY(conn.exec("DELETE FROM mls_groups; DELETE FROM mls_tree_nodes; DELETE FROM mls_past_epochs;"));
  {
    auto st = QTRY(conn.prepare("INSERT INTO mls_groups (group_id, state, ratchets, past_epochs) VALUES (?1, ?2, ?3, ?4)"));
    QTRY(st.bind_blob(1, rows.group_id));
    QTRY(st.bind_blob(2, rows.state));
    QTRY(st.bind_blob(3, rows.ratchets));
    QTRY(st.bind_blob(4, rows.past_epochs));
    QTRY(st.run());
  }
  for (const NodeRow& n : rows.nodes) {
    auto st = QTRY(conn.prepare("INSERT OR REPLACE INTO mls_tree_nodes (group_id, node, data) VALUES (?1, ?2, ?3)"));
    QTRY(st.bind_blob(1, rows.group_id));
    QTRY(st.bind_int64(2, n.node));
    QTRY(st.bind_blob(3, n.data));
    QTRY(st.run());
  }
  for (const PastRow& p : rows.past) {
    auto st = QTRY(conn.prepare("INSERT OR REPLACE INTO mls_past_epochs (group_id, epoch, data) VALUES (?1, ?2, ?3)"));
    QTRY(st.bind_blob(1, rows.group_id));
    // The column is signed; an epoch beyond it is stored as it wraps.
    QTRY(st.bind_int64(2, static_cast<int64_t>(p.epoch)));
    QTRY(st.bind_blob(3, p.data));
    QTRY(st.run());
  }
  return quorin::Unit{};
}

// The rows stored for one group.
inline mls::DbResult<StoredRows> get_rows(mls::Connection& conn, mls::ByteView group_id) {
  StoredRows rows;
  rows.group_id.assign(group_id.begin(), group_id.end());
  {
    auto st = QTRY(conn.prepare("SELECT state, ratchets, past_epochs FROM mls_groups WHERE group_id = ?1"));
    QTRY(st.bind_blob(1, group_id));
    if (!QTRY(st.step())) return quorin::Err{mls::DbError{"no such group"}};
    rows.state = st.column_blob(0);
    rows.ratchets = st.column_blob(1);
    rows.past_epochs = st.column_blob(2);
  }
  {
    auto st = QTRY(conn.prepare("SELECT node, data FROM mls_tree_nodes WHERE group_id = ?1 ORDER BY node"));
    QTRY(st.bind_blob(1, group_id));
    while (QTRY(st.step()))
      rows.nodes.push_back(NodeRow{static_cast<uint32_t>(st.column_int64(0)), st.column_blob(1)});
  }
  {
    auto st = QTRY(conn.prepare("SELECT epoch, data FROM mls_past_epochs WHERE group_id = ?1 ORDER BY epoch"));
    QTRY(st.bind_blob(1, group_id));
    while (QTRY(st.step()))
      rows.past.push_back(PastRow{static_cast<uint64_t>(st.column_int64(0)), st.column_blob(1)});
  }
  return rows;
}

}  // namespace quorin::fuzz
