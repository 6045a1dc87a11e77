// Application types that the session treats alike in several places.
#ifndef KY_CLRESTORE_FCLAPPTYPES_H
#define KY_CLRESTORE_FCLAPPTYPES_H

// Database application types: their restore is finished and reported by the job as a whole, and
// their results file is written raw by the session.
inline bool kyIsDatabaseAppType(unsigned long type) {
  switch (type) {
    case 5:
    case 22:
    case 37:
    case 61:
    case 62:
    case 80:
    case 103:
    case 135:
      return true;
    default:
      return false;
  }
}

#endif  // KY_CLRESTORE_FCLAPPTYPES_H
