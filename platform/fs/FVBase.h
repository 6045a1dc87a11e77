// Base of the callback contexts handed through folder walks, held by boost::shared_ptr.
#pragma once

#include <boost/shared_ptr.hpp>

class FVBase {
 public:
  virtual ~FVBase() {}
};

typedef boost::shared_ptr<FVBase> FVBasePtr;
