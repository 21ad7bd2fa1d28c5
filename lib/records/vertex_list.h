// Vertex lists: the vertices of a face, as palette offsets into the vertex palette.
//
// The body of a Vertex List (72) or Morph Vertex List (89) node is the record's 32-bit
// words in host order, in file order; a morph list pairs them (word 2p and 2p + 1 form
// pair p, the first naming the vertex that is drawn). Resolve an offset with
// vertex_lookup. A record of length 4 or less has no body.
#pragma once

#include <cstdint>

#include "../model/opcodes.h"

namespace modeldb {

struct node;
struct state;
struct bfile;

// The opcodes by their names of earlier releases (model/opcodes.h has them all).
enum : uint16_t { VERTEX_LIST_OPCODE = OPCODE_VERTEX_LIST, MORPH_VERTEX_LIST_OPCODE = OPCODE_MORPH_VERTEX_LIST };

int vertex_list_load(node *n, state *s, bfile *f);
int vertex_list_save(node *n, state *s, bfile *f);
int morph_vertex_list_load(node *n, state *s, bfile *f);
int morph_vertex_list_save(node *n, state *s, bfile *f);

// Number of offsets, (length - 4) / 4 (signed: 0 or less for a record of length 4 or
// less); 0 with a message for a node that is no vertex list.
int vertex_list_get_count(const node *n);
// The offsets, or null (with a message for a node that is no vertex list).
uint32_t *vertex_list_get_list_ptr(const node *n);
// Number of pairs, (length - 4) / 8; the node's opcode is not checked.
int morph_vertex_list_get_count(const node *n);
// The words, pair p at 2p and 2p + 1; the node's opcode is not checked.
uint32_t *morph_vertex_list_get_list_ptr(const node *n);

}  // namespace modeldb
