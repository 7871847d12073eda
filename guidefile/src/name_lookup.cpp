#include "guidefile/name_lookup.h"

namespace guidefile {

namespace {

// An index maps a name's hash to slot numbers, probing on from a taken place;
// slots are entered in ascending order and a name already entered is not
// entered again, so the index finds the first slot of each name, as a walk
// in number order would.
constexpr size_t places = name_lookup::index_places;
static_assert(places == size_t{1} << 9);
constexpr uint16_t no_slot = 0xFFFF;

// From the length and the first and last two characters, which tell most
// names apart, the filled-in ones among them, without a walk over the text.
size_t name_hash(std::string_view name) {
  const size_t n = name.size();
  const auto at = [&](size_t i) { return i < n ? uint32_t{static_cast<uint8_t>(name[i])} : 0u; };
  const uint32_t key = static_cast<uint32_t>(n) << 24 ^ at(0) << 16 ^ at(n - 2) << 8 ^ at(n - 1);
  return (key * 0x9E3779B1u) >> (32 - 9);
}

template <typename Index, typename Name_of>
size_t find_in_index(const Index& index, std::string_view name, Name_of name_of) {
  for (size_t place = name_hash(name);; place = (place + 1) & (places - 1)) {
    const uint16_t slot = index.slots[place];
    if (slot == no_slot || name_of(slot) == name) return place;
  }
}

template <typename Index, typename Name_of>
const Index& made_index(Index& index, bool& made, size_t slots, Name_of name_of) {
  if (!made) {
    index.slots.fill(no_slot);
    for (size_t slot = 0; slot < slots; ++slot) {
      uint16_t& place = index.slots[find_in_index(index, name_of(slot), name_of)];
      if (place == no_slot) place = static_cast<uint16_t>(slot);
    }
    made = true;
  }
  return index;
}

// The first slot named exactly name, or slots when there is none.
template <typename Index, typename Name_of>
size_t first_named(Index& index, bool& made, size_t slots, std::string_view name, Name_of name_of) {
  const Index& ready = made_index(index, made, slots, name_of);
  const uint16_t slot = ready.slots[find_in_index(ready, name, name_of)];
  return slot == no_slot ? slots : slot;
}

}  // namespace

int name_lookup::type_number(std::string_view name) {
  const auto name_of = [this](size_t slot) { return schema_.types()[slot]; };
  const size_t t = first_named(type_index_, type_index_made_, MAX_TYPES, name, name_of);
  return t == MAX_TYPES ? -1 : static_cast<int>(t);
}

int name_lookup::attr_number(int type, std::string_view name) {
  const attr_row& row = schema_.attrs()[static_cast<size_t>(type)];
  const auto name_of = [&row](size_t slot) { return row[slot].name; };
  const auto t = static_cast<size_t>(type);
  return static_cast<int>(first_named(attr_indexes_[t], attr_index_made_[t], MAX_ATTRS, name, name_of));
}

void name_lookup::index_every_name() {
  (void)type_number({});
  for (int type = 0; type < MAX_TYPES; ++type) (void)attr_number(type, {});
}

}  // namespace guidefile
