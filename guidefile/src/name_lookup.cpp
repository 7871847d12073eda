#include "guidefile/name_lookup.h"

namespace guidefile {

namespace {

// An index maps a name's hash to slot numbers, probing on from a taken place;
// slots are entered in ascending order and a name already entered is not
// entered again, so the index finds the first slot of each name, as a walk
// in number order would.
template <typename Index, typename Name_of>
void fill_index(Index& index, size_t slots, size_t (*hash)(std::string_view), uint16_t no_slot,
                Name_of name_of) {
  constexpr size_t places = name_lookup::index_places;
  index.slots.fill(no_slot);
  for (size_t slot = 0; slot < slots; ++slot) {
    const std::string_view name = name_of(slot);
    size_t place = hash(name);
    while (index.slots[place] != no_slot && name_of(index.slots[place]) != name)
      place = (place + 1) & (places - 1);
    if (index.slots[place] == no_slot) index.slots[place] = static_cast<uint16_t>(slot);
  }
}

}  // namespace

void name_lookup::make_type_index() {
  fill_index(type_index_, MAX_TYPES, name_hash, no_slot, [this](size_t slot) { return schema_.types()[slot]; });
  type_index_made_ = true;
}

void name_lookup::make_attr_index(size_t type) {
  const attr_row& row = schema_.attrs()[type];
  fill_index(attr_indexes_[type], MAX_ATTRS, name_hash, no_slot, [&row](size_t slot) { return row[slot].name; });
  attr_index_made_[type] = true;
}

void name_lookup::index_every_name() {
  (void)type_number({});
  for (int type = 0; type < MAX_TYPES; ++type) (void)attr_number(type, {});
}

}  // namespace guidefile
