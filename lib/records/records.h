// The control records' methods.
#pragma once

namespace modeldb {

struct node;
struct state;

// Control records.
void push_level_entry(node *n, state *s);
// A push record's type registers only an entry method and a pop record's only an exit method, so
// neither has a second hook.
void pop_level_exit(node *n, state *s);
void push_subface_entry(node *n, state *s);
void pop_subface_exit(node *n, state *s);
void push_extension_entry(node *n, state *s);
void pop_extension_exit(node *n, state *s);
void push_attribute_entry(node *n, state *s);
void pop_attribute_exit(node *n, state *s);

}  // namespace modeldb
