// The copywriting agent and what it reads in the assistant's replies.
export { createCopywritingAgent, MAX_ROUNDS, MUSIC_ALREADY_SUBMITTED } from './agent'
export type { AgentOptions, ChatRequest, ChatResult } from './agent'
export {
  asksForBrandNewCopy,
  copyProgress,
  displayText,
  dropKnownCalls,
  findToolCalls,
  finishedCopy,
  parseOptions,
  parseTitles,
  supplementedCalls,
} from './replyText'
export type { ChatMessage, ChoiceOption, TitleSuggestion, ToolCall, ToolResult } from './replyText'
