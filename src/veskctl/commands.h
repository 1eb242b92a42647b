#pragma once
// The commands, one per request the service knows. Each opens its own connection
// and returns the program's exit code, having said what went wrong.
#include "veskctl/options.h"

namespace vesk::veskctl {

int hello(const options& o);
int status(const options& o);
int connect(const options& o);
int plan(const options& o);
int disconnect(const options& o);
int ruleSets(const options& o);
int putRuleSet(const options& o);
int send(const options& o);

}  // namespace vesk::veskctl
