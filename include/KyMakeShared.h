// boost::make_shared that answers an empty pointer instead of throwing when memory runs out.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <new>
#include <utility>

namespace boost {
template <class T, class... Args>
boost::shared_ptr<T> make_shared_nothrow(Args&&... args) {
  try {
    return boost::make_shared<T>(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return boost::shared_ptr<T>();
  }
}
}  // namespace boost
