// The record types that have methods: their registrations and their methods.
#pragma once

namespace modeldb {

struct node;
struct state;

// Control records.
void push_level_entry(node *n, state *s);
void pop_level_exit(node *n, state *s);
void push_subface_entry(node *n, state *s);
void pop_subface_exit(node *n, state *s);
void push_extension_entry(node *n, state *s);
void pop_extension_exit(node *n, state *s);
void push_attribute_entry(node *n, state *s);
void pop_attribute_exit(node *n, state *s);

void push_attribute_register();
void pop_attribute_register();
void push_extension_register();
void pop_extension_register();
void push_level_register();
void pop_level_register();
void push_subface_register();
void pop_subface_register();

}  // namespace modeldb
