#include "guidefile/name_lookup.h"

namespace guidefile {

namespace {

// An index maps a name's place to slot numbers, probing on from a taken
// place; slots are entered in ascending order and a name already entered is
// not entered again, so the index finds the first slot of each name, as a
// walk in number order would.
template <typename Index, typename Name_of, typename Kind_of>
void fill_index(Index& index, size_t slots, Name_of name_of, Kind_of kind_of) {
  constexpr size_t places = name_lookup::index_places;
  for (auto& place : index.places) place = {};
  for (auto& place : index.places) place.slot = -1;
  for (size_t slot = 0; slot < slots; ++slot) {
    const std::string_view name = name_of(slot);
    const name_key key = key_of(name);
    size_t place = name_lookup::place_of(key);
    const auto taken_by_other = [&](size_t at) {
      const auto& e = index.places[at];
      return e.slot != -1 && name_of(static_cast<size_t>(e.slot)) != name;
    };
    while (taken_by_other(place)) place = (place + 1) & (places - 1);
    auto& e = index.places[place];
    if (e.slot == -1) {
      e.low = key.low;
      e.high = key.high;
      e.size = static_cast<uint32_t>(key.size);
      e.slot = static_cast<int16_t>(slot);
      e.kind = static_cast<int8_t>(kind_of(slot));
    }
  }
}

}  // namespace

void name_lookup::make_type_index() {
  fill_index(
      type_index_, MAX_TYPES, [this](size_t slot) { return schema_.types()[slot]; },
      [](size_t) { return KIND_INT; });
  type_index_made_ = true;
}

void name_lookup::make_attr_index(size_t type) {
  const attr_row& row = schema_.attrs()[type];
  fill_index(
      attr_indexes_[type], MAX_ATTRS, [&row](size_t slot) { return row[slot].name; },
      [&row](size_t slot) { return row[slot].kind; });
  attr_index_made_[type] = true;
}

void name_lookup::index_every_name() {
  (void)type_number({});
  for (int type = 0; type < MAX_TYPES; ++type) (void)attr_number(type, {});
}

}  // namespace guidefile
