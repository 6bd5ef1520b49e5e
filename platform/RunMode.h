#pragma once
// How this run was started. Headless: no window is shown and no box may wait
// for anyone; whatever would have been shown goes to the logs only.
namespace tavlo {

bool Headless();
void SetHeadless(bool headless);

}  // namespace tavlo
