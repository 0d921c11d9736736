// The reading view: one reader element for the open book, its page turns, font size, contents,
// find, notes and bookmarks, read aloud, copy with citation, dictionary and printing.
var Reading = (function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };
  var scaffold = Lumo.scaffold;
  var READER_ID = 'bookview';
  var OPEN_BOUND_MS = 20000;
  var PDF_FILE = 'PDF file';

  var reader = null;        // the Reader object of the open book
  var ean = '';
  var selection = null;     // the last selection: {startLocation, endLocation, text}
  var currentHit = null;    // the find hit on show, which the tools take when nothing is selected
  var openTimer = 0;
  var pending = null;       // where to go once the book is open: {page, location, hit}
  var onClosed = null;

  function message(text) {
    var box = $('book-message');
    box.textContent = text;
    box.hidden = !text;
    if (text) Lumo.status(text, true);
  }

  function isOpen() { return !$('reading-view').hidden; }

  function showPageState() {
    if (!reader) return;
    var count = reader.pageCount, index = reader.pageIndex;
    var text = count > 0 ? 'Page ' + (index + 1) + ' of ' + count : '';
    $('page-state').textContent = text;
    $('page-state').setAttribute('data-page-index', String(index));
    var where = reader.currentLocation;
    $('page-state').setAttribute('data-position', where ? String(where.pageIndex) : '');
    $('page-state').setAttribute('data-location', (where && reader.getStringForLocation(where)) || '');
    $('font-size').textContent = reader.reflowable ? Math.round(reader.fontSize) + ' pt' : '';
    $('goto-page').max = String(count || 1);
  }

  // A jump from the contents, the notes or the bookmarks: the reader's own scroll report does not
  // always follow it.
  function go(location) {
    if (!reader || !location) return;
    reader.navigateToLocation(location);
    showPageState();
  }

  function list(id, items, render) {
    var node = $(id);
    node.innerHTML = '';
    (items || []).forEach(function (item, i) {
      var li = render(item, i);
      if (li) node.appendChild(li);
    });
  }

  function showContents() {
    var toc = reader.getToc() || [];
    list('toc', toc, function (item) {
      var b = Lumo.button(item.title || '(untitled)', function () {
        go(item.location);
      }, {'class': 'link-button'});
      b.style.paddingLeft = (Math.max(0, (item.level | 0) - 1)) + 'em';
      return Lumo.el('li', {}, [b]);
    });
    if (!toc.length) $('toc').appendChild(Lumo.el('li', {text: 'This book has no table of contents.'}));
  }

  // The reader tints only the notes of the authors in its filter, and a new reader's filter
  // holds no author: every author of the book's stored notes (a sync's included) and this
  // reader's own go in, so that each stored highlight shows on its page.
  function showAllAuthors() {
    if (!reader) return;
    var authors = [''].concat(Array.prototype.slice.call(reader.getAllAnnotationAuthors() || []), [author()]);
    var shown = Array.prototype.slice.call(reader.annotationAuthorFilter || []);
    var wanted = authors.filter(function (a, i) { return authors.indexOf(a) === i; });
    if (wanted.length === shown.length && wanted.every(function (a) { return shown.indexOf(a) >= 0; })) return;
    reader.annotationAuthorFilter = wanted;
  }

  function showNotes() {
    if (!reader) return;
    showAllAuthors();
    list('annotations', reader.getAnnotations(), function (a) {
      var text = (a.highlightedText || '').slice(0, 80);
      var label = (a.note ? 'Note: ' + a.note + ' \u2014 ' : 'Highlight: ') + '\u201c' + text + '\u201d';
      return Lumo.el('li', {'data-note': a.note || '', 'data-location': a.startLocation || ''}, [Lumo.button(label, function () {
        go(a.startLocation);
      }, {'class': 'link-button'})]);
    });
    list('bookmarks', reader.getBookmarks(), function (b) {
      // The snippet travels with the bookmark, so every device shows the same label.
      var label = b.snippet || b.name || ('Bookmark ' + (b.index + 1));
      return Lumo.el('li', {'data-location': b.location || ''}, [Lumo.button(label, function () {
        go(b.location);
      }, {'class': 'link-button'})]);
    });
  }

  function turn(by) {
    if (!reader) return;
    reader.advancePage(by);
    showPageState();
  }

  // A new font size keeps the reader where it was.
  function setFont(delta) {
    if (!reader) return;
    if (!reader.reflowable) {
      Lumo.status('This book has fixed pages: its text size cannot change.');
      return;
    }
    var where = reader.currentLocation;
    var size = Math.max(8, Math.min(48, Math.round(reader.fontSize) + delta));
    reader.fontSize = size;
    if (where) reader.navigateToLocation(where);
    showPageState();
    Lumo.status('Text size ' + size + ' pt.');
  }

  function goTo(page) {
    if (!reader) return;
    var index = Math.max(0, Math.min(reader.pageCount - 1, page - 1));
    reader.navigateToPage(index);
    showPageState();
  }

  function find(text) {
    if (!reader || !text) return;
    reader.clearHighlights();
    reader.find.string = text;
    reader.find.startOnCurrentPage = false;
    var hits = [], first = null, hit;
    while (hits.length < 100 && (hit = reader.find.findForward())) {
      if (first && hit.startLocation.compare(first.startLocation) === 0) break;
      if (!first) first = hit;
      hits.push(hit);
    }
    list('find-results', hits, function (h, i) {
      var page = h.startLocation.pageIndex;
      var label = 'Page ' + (page >= 0 ? page + 1 : '?') + ': ' + (h.text || text);
      var li = Lumo.el('li', {'data-page-index': String(page), 'data-box': ''});
      li.appendChild(Lumo.button(label, function () { showHit(h, li); }, {'class': 'link-button'}));
      return li;
    });
    if (hits.length) showHit(hits[0], $('find-results').firstChild);
    Lumo.status(hits.length ? hits.length + (hits.length === 100 ? '+' : '') + ' places found for \u201c' + text + '\u201d.'
                            : '\u201c' + text + '\u201d is not in this book.');
  }

  function showHit(hit, item) {
    currentHit = {startLocation: hit.startLocation, endLocation: hit.endLocation,
                  text: hit.text || reader.find.string};
    selection = null;
    reader.clearHighlights();
    reader.navigateToLocation(hit.startLocation);
    reader.addHighlight(hit.startLocation, hit.endLocation, '');
    // The hit becomes the selection, so copy and look-up take it as they take a drag.
    reader.setSelection(hit.startLocation, hit.endLocation);
    // Where the hit lies on the screen, in the element's pixels, once it is on show.
    var boxes = reader.getBoundingBoxes(hit.startLocation, hit.endLocation);
    var box = boxes && boxes[0];
    if (item && box) item.setAttribute('data-box', [box.x, box.y, box.width, box.height].map(Math.round).join(' '));
    showPageState();
  }

  function needSelection() {
    if (selection && selection.startLocation) return selection;
    if (currentHit) return currentHit;
    var current = reader && reader.getSelectionLocations();
    if (current && current.startLocation) return current;
    Lumo.status('Select some text in the book first.', true);
    return null;
  }

  function author() {
    var account = Lumo.apis.cirrolink && Lumo.apis.cirrolink.account;
    return (account && account.email) || 'me';
  }

  function annotate(note) {
    var s = needSelection();
    if (!s) return;
    var added = reader.addAnnotation({
      startLocation: s.startLocation, endLocation: s.endLocation,
      highlightedText: s.text || '',
      note: note || null, color: 'FFE36E', author: author()
    });
    if (!added) {
      Lumo.status('The ' + (note ? 'note' : 'highlight') + ' could not be stored.', true);
      return;
    }
    reader.clearSelection();
    if (currentHit) reader.clearHighlights();
    selection = null;
    currentHit = null;
    showNotes();
    Lumo.status(note ? 'Note added.' : 'Highlight added.');
  }

  function bookmark() {
    var mark = reader.addBookmarkOnCurrentScreen($('page-state').textContent || 'Bookmark');
    if (!mark) {
      Lumo.status('The bookmark could not be stored (is this page marked already?).', true);
      return;
    }
    showNotes();
    Lumo.status('Bookmark added.');
  }

  function copyCitation() {
    if (!needSelection()) return;
    var rc = reader.copySelectionToClipboard(true);
    if (Lumo.report('Copy with citation', rc)) Lumo.status('Copied with its citation.');
  }

  function define() {
    var s = needSelection();
    if (!s) return;
    var word = String(s.text || '').trim().split(/\s+/)[0] || '';
    word = word.replace(/^[^\w]+|[^\w]+$/g, '');
    if (!word) {
      Lumo.status('Select a word to look up.', true);
      return;
    }
    var entries = scaffold.utility.lookupInDictionary(word);
    var box = $('dictionary');
    box.innerHTML = '';
    box.appendChild(Lumo.el('strong', {text: word}));
    if (!entries || !entries.length) {
      box.appendChild(Lumo.el('p', {text: 'No entry in the dictionary.'}));
      return;
    }
    var ol = Lumo.el('ol');
    entries.forEach(function (entry) { ol.appendChild(Lumo.el('li', {text: entry})); });
    box.appendChild(ol);
  }

  var speechCheck = 0;
  function speak() {
    if (!reader) return;
    var R = reader.READING_STATE;
    var state = reader.speakingState;
    if (state === R.PAUSED) reader.continueSpeaking();
    else if (selection && selection.startLocation) reader.startSpeakingFromLocation(selection.startLocation);
    else reader.startSpeakingCurrentPage();
    Lumo.status('Reading aloud.');
    // Without a speech engine nothing starts: the user hears why instead of silence.
    clearTimeout(speechCheck);
    var r = reader;
    speechCheck = setTimeout(function () {
      $('speak').setAttribute('data-speaking-state', String(r.speakingState));
      if (r === reader && r.speakingState !== R.READING && r.speakingState !== R.PAUSED &&
          $('speech-mark').hidden) {
        Lumo.status('Reading aloud did not start: this computer has no working speech engine.', true);
      }
    }, 3000);
  }

  function stopSpeaking(pauseOnly) {
    if (!reader) return;
    clearTimeout(speechCheck);
    if (pauseOnly) reader.pauseSpeaking();
    else reader.stopSpeaking();
    if (!pauseOnly) $('speech-mark').hidden = true;
    Lumo.status(pauseOnly ? 'Reading paused.' : 'Reading stopped.');
  }

  // The spoken word: the reader's boxes are in the element's coordinates.
  function markWord(boxes) {
    var mark = $('speech-mark');
    if (!boxes || !boxes.length) {
      mark.hidden = true;
      return;
    }
    var b = boxes[0];
    mark.style.left = b.x + 'px';
    mark.style.top = b.y + 'px';
    mark.style.width = b.width + 'px';
    mark.style.height = b.height + 'px';
    mark.hidden = false;
  }

  function fillPrinters() {
    var select = $('printer');
    select.innerHTML = '';
    var printers = (scaffold.print && scaffold.print.getPrinters()) || [];
    printers.forEach(function (p) {
      var option = Lumo.el('option', {value: p.name, text: p.name});
      if (p['default']) option.selected = true;
      select.appendChild(option);
    });
    // A PDF file instead of paper, where the user saves it.
    select.appendChild(Lumo.el('option', {value: PDF_FILE, text: 'PDF file'}));
  }

  // Prints the page on screen, or the pages the user names ("3-5, 8").
  function print() {
    if (!reader) return;
    var printer = $('printer').value;
    var file = '';
    if (printer === PDF_FILE) {
      var chosen = scaffold.fileSystem.browseFiles(scaffold.BROWSE_FILE_DIALOG_TYPE.SAVE, 'Print to a PDF file', '',
                                                   'PDF documents|*.pdf|', 'pdf',
                                                   $('reading-view').getAttribute('data-title') || 'Printed pages');
      file = (chosen && chosen[0]) || '';
      if (!file) {
        Lumo.status('Printing cancelled.');
        return;
      }
    }
    var where = file ? 'the PDF file ' + file : printer;
    var hint = '';
    var onShow = !$('print-pages').value.trim();
    var text = $('print-pages').value.trim() || String(reader.pageIndex + 1);
    var pages = [];
    text.split(',').forEach(function (part) {
      var m = /^\s*(\d+)\s*(?:-\s*(\d+))?\s*$/.exec(part);
      if (!m) return;
      var from = +m[1], to = m[2] ? +m[2] : from;
      for (var p = from; p <= to && pages.length < 1000; p++) {
        if (p >= 1 && p <= reader.pageCount) pages.push(p - 1);
      }
    });
    if (!pages.length) {
      Lumo.status('No page to print.', true);
      return;
    }
    var rc = reader.print(function (result, progress) {
      if (Lumo.failed(result)) {
        Lumo.status('Printing: ' + Lumo.words(result) + hint, true);
      } else if (progress && progress.status === scaffold.PROGRESS_STATUS.COMPLETED) {
        var sheets = progress.sheets || pages.length;
        Lumo.status('Printed ' + pages.length + ' page(s) on ' + sheets + ' sheet(s) to ' + where + '.');
      } else if (progress) {
        Lumo.status('Printing\u2026 ' + progress.partial + ' of ' + progress.total);
      }
    }, pages, 'page ' + text, printer, file, onShow);
    if (Lumo.report('Printing', rc)) Lumo.status('Printing to ' + where + '\u2026');
  }

  function listen(r) {
    var E = r.EVENTS;
    r.registerEventListener(E.BOOK_OPEN, function (rc) {
      clearTimeout(openTimer);
      if (Lumo.failed(rc)) {
        message('The book could not be opened: ' + Lumo.words(rc));
        return;
      }
      Lumo.log('page: opened ' + ean);
      message('');
      $('book-area').setAttribute('data-open', 'true');
      if (pending && pending.location) r.navigateToLocation(pending.location);
      else if (pending && pending.page >= 0) r.navigateToPage(pending.page);
      // A library search hit is marked where the book opens, as a hit of the find is.
      var words = pending && pending.hit ? pending.hit.getHighlightLocations(r) : null;
      if (words && words.length) {
        showHit({startLocation: words[0].startLocation, endLocation: words[words.length - 1].endLocation,
                 text: words.map(function (w) { return w.text || ''; }).join(' ')}, null);
      }
      pending = null;
      showContents();
      showNotes();
      showPageState();
      Lumo.status('Reading \u201c' + $('reading-view').getAttribute('data-title') + '\u201d.');
      var canvas = document.querySelector('#book-host canvas');
      if (canvas) canvas.focus();
    });
    r.registerEventListener(E.SCROLL_UPDATE, function () { showPageState(); });
    r.registerEventListener(E.SELECTION_END, function (self, event) {
      var info = event && event.selectionInfo;
      selection = info && info.startLocation ? info : null;
      if (selection) currentHit = null;
      if (selection) Lumo.status('Selected: \u201c' + String(selection.text || '').slice(0, 60) + '\u201d');
    });
    r.registerEventListener(E.BOUNCING_BALL_UPDATE, function (self, boxes) { markWord(boxes); });
    r.registerEventListener(E.ANNOTATION_UPDATE, function () { showNotes(); });
    r.registerEventListener(E.BOOKMARK_UPDATE, function () { showNotes(); });
    r.registerEventListener(E.BOOK_CLOSE, function () {
      $('book-area').removeAttribute('data-open');
    });
  }

  // Opens a library book; why it cannot be opened is shown instead of the page.
  function open(bookEan, where, closed) {
    close();
    onClosed = closed || null;
    var product = Lumo.product(bookEan);
    $('library-view').hidden = true;
    $('reading-view').hidden = false;
    $('reading-view').setAttribute('data-ean', bookEan);
    ['toc', 'find-results', 'annotations', 'bookmarks', 'dictionary'].forEach(function (id) { $(id).innerHTML = ''; });
    $('page-state').textContent = '';
    if (!product) {
      message('This book is not in the library.');
      return;
    }
    var title = Lumo.titleOf(product);
    $('reading-view').setAttribute('data-title', title);
    var sideloaded = product.tm_sideloaded === true || product.tm_sideloaded === 1;
    if (!sideloaded && !product.isDownloaded) {
      message('\u201c' + title + '\u201d is not downloaded yet. Go back to the library and download it first.');
      return;
    }
    ean = bookEan;
    pending = where || null;
    fillPrinters();
    message('');
    Lumo.status('Opening \u201c' + title + '\u201d\u2026');
    var host = Lumo.el('div', {'class': 'tm-reader', id: READER_ID, product_ean: bookEan, primary: 'true'});
    $('book-host').appendChild(host);
    openTimer = setTimeout(function () {
      if (!$('book-area').hasAttribute('data-open')) message('\u201c' + title + '\u201d did not open.');
    }, OPEN_BOUND_MS);
  }

  function close() {
    clearTimeout(openTimer);
    if (reader) {
      try { reader.stopSpeaking(); } catch (e) { /* the book may be gone */ }
    }
    reader = null;
    selection = null;
    currentHit = null;
    ean = '';
    $('book-host').innerHTML = '';
    $('book-area').removeAttribute('data-open');
    $('speech-mark').hidden = true;
    message('');
  }

  function backToLibrary() {
    if (Lumo.apis.cirrolink.products.persistAllProductStates) Lumo.apis.cirrolink.products.persistAllProductStates();
    close();
    $('reading-view').hidden = true;
    $('library-view').hidden = false;
    if (onClosed) onClosed();
  }

  // A sync brought changes: another device's notes may be among them, so the open book reads
  // its notes again.
  function changed(eans) {
    if (!reader || !eans.length) return;
    reader.refresh();
    showNotes();
  }

  function onKey(e) {
    if (!isOpen() || !reader) return;
    var t = e.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA')) return;
    var handled = true;
    if (e.ctrlKey && (e.key === '+' || e.key === '=')) setFont(2);
    else if (e.ctrlKey && (e.key === '-' || e.key === '_')) setFont(-2);
    else if (e.ctrlKey || e.altKey || e.metaKey) handled = false;
    else if (e.key === 'ArrowRight' || e.key === 'ArrowDown' || e.key === 'PageDown') turn(1);
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp' || e.key === 'PageUp') turn(-1);
    else if (e.key === ' ' && t && t.tagName === 'BUTTON') handled = false;
    else if (e.key === ' ') turn(e.shiftKey ? -1 : 1);
    else if (e.key === 'Escape') backToLibrary();
    else handled = false;
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  }

  function init() {
    if (!scaffold) return;
    // The page hears of the reader under the element's id.
    scaffold.app.registerEventListener(READER_ID, function (name, r) {
      reader = r;
      listen(r);
    });
    // Ctrl and the wheel reach the page as the program's zoom event.
    scaffold.app.registerEventListener(scaffold.EVENTS.ZOOM, function (info) {
      if (!isOpen() || !info || !info.delta) return;
      setFont(info.delta > 0 ? 2 : -2);
    });
    // Captured, so that the book's canvas, which takes the keys it gets, still turns pages.
    window.addEventListener('keydown', onKey, true);
    $('back-to-library').onclick = backToLibrary;
    $('page-back').onclick = function () { turn(-1); };
    $('page-forward').onclick = function () { turn(1); };
    $('font-smaller').onclick = function () { setFont(-2); };
    $('font-larger').onclick = function () { setFont(2); };
    $('goto-form').onsubmit = function (e) { e.preventDefault(); goTo(+$('goto-page').value); };
    $('find-form').onsubmit = function (e) { e.preventDefault(); find($('find-text').value.trim()); };
    $('highlight').onclick = function () { annotate(''); };
    $('add-note').onclick = function () {
      var note = $('note-text').value.trim();
      if (!note) {
        Lumo.status('Type the note first, then choose Add note.', true);
        $('note-text').focus();
        return;
      }
      annotate(note);
      $('note-text').value = '';
    };
    $('add-bookmark').onclick = bookmark;
    $('copy-citation').onclick = copyCitation;
    $('define').onclick = define;
    $('speak').onclick = speak;
    $('speak-pause').onclick = function () { stopSpeaking(true); };
    $('speak-stop').onclick = function () { stopSpeaking(false); };
    $('print').onclick = print;
  }

  init();
  return {open: open, close: close, changed: changed, annotate: annotate, isOpen: isOpen};
})();
