/*
 * Converts a whole Fixture to indented JSON text and back, and keeps that text in a file. The
 * record tables tie struct fields to member names and nest: a Fixture lists repositories, a Repo
 * its issues, and an Issue its comments, events and reviews. Writing goes through FixtureJSON and
 * then to disk, reading goes from disk through ParseFixtureJSON, so both directions share the same
 * tables. Nothing is kept between calls, and failures to read, parse or write come back as a
 * status.
 */
#include "platform/github/standin_file.h"

#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/status.h"

namespace platform::github {

RT_JSON_RECORD(User, Field("id", &R::ID), Field("login", &R::Login), Field("name", &R::Name, kOmitEmpty));
RT_JSON_RECORD(Commit, Field("sha", &R::sha), Field("login", &R::login, kOmitEmpty),
               Field("author_name", &R::author_name, kOmitEmpty), Field("author_email", &R::author_email, kOmitEmpty),
               Field("date", &R::date), Field("message", &R::message, kOmitEmpty));
RT_JSON_RECORD(Label, Field("id", &R::id), Field("name", &R::name));
RT_JSON_RECORD(Milestone, Field("id", &R::id), Field("number", &R::number), Field("title", &R::title),
               Field("closed", &R::closed, kOmitEmpty), Field("updated", &R::updated));
RT_JSON_RECORD(Team, Field("id", &R::id), Field("slug", &R::slug), Field("name", &R::name, kOmitEmpty),
               Field("members", &R::members, kOmitEmpty));
// An event refers to its label by name and its milestone by title, so its entry does not depend on
// what the repository's lists hold later.
RT_JSON_RECORD(Event, Field("id", &R::id), Field("event", &R::event), Field("actor", &R::actor, kOmitEmpty),
               Field("created", &R::created), Field("label", &R::label, kOmitEmpty),
               Field("milestone", &R::milestone, kOmitEmpty), Field("rename_from", &R::rename_from, kOmitEmpty),
               Field("rename_to", &R::rename_to, kOmitEmpty), Field("assignee", &R::assignee, kOmitEmpty),
               Field("assigner", &R::assigner, kOmitEmpty),
               Field("requested_reviewer", &R::requested_reviewer, kOmitEmpty),
               Field("review_requester", &R::review_requester, kOmitEmpty),
               Field("requested_team", &R::requested_team, kOmitEmpty), Field("commit_id", &R::commit_id, kOmitEmpty),
               Field("dismissed_review", &R::dismissed_review, kOmitEmpty),
               Field("dismissed_state", &R::dismissed_state, kOmitEmpty),
               Field("dismissal_message", &R::dismissal_message, kOmitEmpty),
               Field("extra_json", &R::extra_json, kOmitEmpty));
RT_JSON_RECORD(Comment, Field("id", &R::id), Field("user", &R::user), Field("body", &R::body),
               Field("created", &R::created), Field("updated", &R::updated));
RT_JSON_RECORD(Review, Field("id", &R::id), Field("user", &R::user), Field("state", &R::state),
               Field("body", &R::body, kOmitEmpty), Field("commit_id", &R::commit_id, kOmitEmpty),
               Field("author_association", &R::author_association), Field("submitted", &R::submitted),
               Field("extra_json", &R::extra_json, kOmitEmpty));
// The labels are ids looked up in the Repo's labels, but milestone is a milestone's number, not
// its id, with 0 for none: a value of 1 finds the milestone numbered 1 even when its id is 20.
RT_JSON_RECORD(Issue, Field("id", &R::id), Field("number", &R::number), Field("title", &R::title),
               Field("body", &R::body), Field("closed", &R::closed, kOmitEmpty), Field("locked", &R::locked, kOmitEmpty),
               Field("pull_request", &R::pull_request, kOmitEmpty), Field("deleted", &R::deleted, kOmitEmpty),
               Field("user", &R::user), Field("assignees", &R::assignees, kOmitEmpty),
               Field("labels", &R::labels, kOmitEmpty), Field("milestone", &R::milestone, kOmitEmpty),
               Field("created", &R::created), Field("updated", &R::updated), Field("closed_at", &R::closed_at),
               Field("closed_by", &R::closed_by, kOmitEmpty), Field("comments", &R::comments, kOmitEmpty),
               Field("events", &R::events, kOmitEmpty), Field("reviews", &R::reviews, kOmitEmpty),
               Field("head_branch", &R::head_branch, kOmitEmpty), Field("base_branch", &R::base_branch));
RT_JSON_RECORD(Repo, Field("owner", &R::owner), Field("name", &R::name), Field("issues", &R::issues),
               Field("labels", &R::labels), Field("milestones", &R::milestones),
               Field("commits", &R::commits, kOmitEmpty), Field("teams", &R::teams, kOmitEmpty),
               Field("git_dir", &R::git_dir, kOmitEmpty));
RT_JSON_RECORD(Fixture, Field("users", &R::users), Field("teams", &R::teams, kOmitEmpty), Field("repos", &R::repos),
               Field("anonymous_limit", &R::anonymous_limit));

std::string FixtureJSON(const Fixture& fx) { return rt::json::MarshalIndent(fx, "", "  "); }

absl::StatusOr<Fixture> ParseFixtureJSON(const std::string& text) {
  Fixture fx;
  // An error returns here, so a partly filled fixture never reaches the caller.
  RT_RETURN_IF_ERROR(rt::json::Unmarshal(text, &fx));
  return fx;
}

absl::Status WriteFixtureFile(const std::string& path, const Fixture& fx) {
  return rt::WriteFileAtomic(path, FixtureJSON(fx) + "\n", 0644);
}

absl::StatusOr<Fixture> ReadFixtureFile(const std::string& path) {
  RT_ASSIGN_OR_RETURN(std::string text, rt::ReadFile(path));
  // The parser sees only text, so the path is put in front of its error here, as "PATH: message".
  // A failed read has already returned above without passing through this prefix.
  return rt::Prefix(path, ParseFixtureJSON(text));
}

}  // namespace platform::github
