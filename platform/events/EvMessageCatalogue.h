// The texts of the message ids that the restore raises as events and pending causes.
//
// Texts are our own. A text may hold the placeholders "%1" to "%9", replaced by the event's
// arguments in order when rendered; a placeholder without an argument stays as it is.
#ifndef KY_PLATFORM_EVENTS_EVMESSAGECATALOGUE_H
#define KY_PLATFORM_EVENTS_EVMESSAGECATALOGUE_H

#include <string>
#include <vector>

#include "events/KyEventArguments.h"

class EvMessageCatalogue {
 public:
  // The catalogue text of an id, or null when the catalogue has none.
  static const char* find(unsigned int id);
  // The text of an id with its arguments filled in; an id without a text gives
  // "Message 0x%08X" followed by the arguments.
  static std::string render(unsigned int id, const std::vector<KyEventArgument>& args);
};

#endif  // KY_PLATFORM_EVENTS_EVMESSAGECATALOGUE_H
