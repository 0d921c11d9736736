// Script pieces the scenarios share; they run in the shipped start page with its scenario
// helpers ($, text, waitFor, click, type, key, log).
#pragma once

namespace lumo::e2e {

// The demo catalogue of the embedded service.
inline constexpr const char* kDemoEpub = "9790000000019";
// Scripts need this as a quoted string: opened() compares it to the data-ean attribute with ===,
// so the bare number 9790000000026 would never match and the wait would run out after 60 s.
inline constexpr const char* kDemoPdf = "9790000000026";
// item, stateOf and openBook paste the value unescaped between double quotes in an attribute
// selector, which plain digits allow.
inline constexpr const char* kDemoSampler = "9790000000033";

// Goes in front of a scenario's own lines, which can then use these constants. signIn returns
// early when the page is already signed in, so a scenario may call it on any start. openBook goes
// through the library because the open button is looked up in its list, and waits up to 240 s for
// that button to appear. syncNow remembers data-synced before the click, since an older sync has
// already set it, and waits for a different value. With 1011 on tries one and two it pauses 2 s
// after each; the third ends the loop whatever the status says, and expect then judges that
// status.
inline constexpr const char kPrelude[] = R"JS(
const expect = (ok, what) => { if (!ok) throw new Error(what + '; status: ' + text('#status')); };
const item = (ean) => $('#library li[data-ean="' + ean + '"]');
const stateOf = (ean) => text('#library li[data-ean="' + ean + '"] .state');
const pageIndex = () => +$('#page-state').getAttribute('data-page-index');
const position = () => $('#page-state').getAttribute('data-location');
const opened = (ean) => waitFor(() => $('#reading-view').getAttribute('data-ean') === ean &&
                                      $('#book-area').hasAttribute('data-open'), 60000, 'book ' + ean + ' to open');
const toLibrary = async () => {
  if ($('#library-view').hidden) click('#back-to-library');
  await waitFor(() => !$('#library-view').hidden, 10000, 'the library');
};
const openBook = async (ean) => {
  await toLibrary();
  const button = await waitFor(() => $('#library li[data-ean="' + ean + '"] button[data-action="open"]'),
                               240000, 'book ' + ean + ' to be openable');
  click(button);
  await opened(ean);
};
const signIn = async (email, password) => {
  await waitFor(() => document.body.getAttribute('data-ready') === 'true', 60000, 'the page');
  if (document.body.getAttribute('data-signed-in') === 'true') return;
  type('#email', email);
  type('#password', password);
  $('#sign-in').requestSubmit();
  await waitFor(() => document.body.getAttribute('data-signed-in') === 'true', 90000, 'the sign-in');
};
const ready = () => waitFor(() => document.body.getAttribute('data-ready') === 'true', 60000, 'the page');
// Finds the word in the open book and selects its first hit, as the tools take it.
const selectWord = async (word) => {
  type('#find-text', word);
  $('#find-form').requestSubmit();
  const hit = await waitFor(() => $('#find-results li'), 20000, 'a hit of ' + word);
  click(hit.querySelector('button') || hit);
  await waitFor(() => position(), 10000, 'the hit on show');
};
const syncNow = async () => {
  // A sync the program starts itself (after a download, say) refuses the button's with 1011 while
  // it runs; the reader tries again once it is over, as the page says.
  for (let attempt = 1; ; ++attempt) {
    const before = document.body.getAttribute('data-synced');
    click('#sync-now');
    await waitFor(() => document.body.getAttribute('data-synced') !== before && !$('#sync-now').disabled,
                  120000, 'the sync to finish');
    if (attempt === 3 || !/\[CL1011\]/.test(text('#status'))) break;
    await sleep(2000);
  }
  expect(!/Synchronising: /.test(text('#status')), 'the sync failed');
};
)JS";

// A program started anew imports the printed PDF that waited for it.
inline constexpr const char kImportsTheWaitingPdf[] = R"JS(
await ready();
const result = await waitFor(() => $('#import-results li'), 120000, 'the waiting PDF');
expect(!result.classList.contains('error'), 'the waiting PDF was not imported: ' + result.textContent);
return 'imported at start: ' + result.textContent;
)JS";

}  // namespace lumo::e2e
