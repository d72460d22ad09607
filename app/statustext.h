// The engine's statuses in words: one table turns every status into a sentence for the user,
// translated. Where the same status means something else in one operation (a recovery's
// failed step is most often a destination that cannot be used), the table holds that
// operation's sentence beside the general one.
#pragma once

#include <QString>

enum class StatusContext { General, Scan, Recovery, Format, Test, AddCard };

QString statusSentence(int status, StatusContext context = StatusContext::General);
// Every status the table knows, for tests.
QList<int> knownStatuses();
