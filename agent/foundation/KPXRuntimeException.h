// The one failure of the agent: thrown by Logger::error after the message and
// a native stack trace are in the log. It carries nothing; the log has it.
#pragma once

class KPXRuntimeException {};
