#include "dos/find.h"

#include <algorithm>
#include <cstring>

namespace dos {

void Listing::sort() {
  std::sort(items.begin(), items.end(), [&](const Item& x, const Item& y) {
    if (x.head != y.head) return x.head < y.head;  // no name holds a NUL: padding sorts first
    return name(x) < name(y);
  });
}

int64_t step_of(int64_t t) {
  int64_t step = 1;
  while (step < 1'000'000'000 && t % (step * 10) == 0) step *= 10;
  if (step == 1'000'000'000 && t % 2'000'000'000 == 0) step *= 2;
  return step;
}

}  // namespace dos
