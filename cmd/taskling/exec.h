// The environment rules of "/exec".
#ifndef ZU_CMD_TASKLING_EXEC_H_
#define ZU_CMD_TASKLING_EXEC_H_

#include <string>
#include <vector>

namespace taskling_agent {

// setPathEnv: rewrites the first PATH entry of env from the posted path
// values: none leaves env as it is; the single value "$EMPTY" removes PATH;
// otherwise "$PATH" stands for the previous PATH and "$WORKDIR" for workdir,
// joined with ":".
std::vector<std::string> SetPathEnv(std::vector<std::string> env, const std::vector<std::string>& path,
                                    const std::string& workdir);

// env without the agent's own secrets (META_TLS_KEY, META_PASSWORD): they
// reach neither a command's environment nor the log line of "/exec".
std::vector<std::string> WithoutAgentSecrets(std::vector<std::string> env);

// The value of the first entry named name, or "" (found says whether any).
std::string EnvValue(const std::vector<std::string>& env, const std::string& name, bool* found = nullptr);

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_EXEC_H_
