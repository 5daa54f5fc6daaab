#include "platform/llm/LlmLog.h"

QUORVEL_LOG(lcLanguageModel, "SharedCore", "LanguageModelRuntime")
