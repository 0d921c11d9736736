// The start page: account, library, import, downloads, library search, sync and tmbook: links.
(function () {
  'use strict';
  var $ = function (id) { return document.getElementById(id); };
  var apis = Lumo.apis;
  if (!apis || !apis.cirrolink || !apis.scaffold) {
    Lumo.status('The program interface is not available to this page.', true);
    return;
  }
  var scaffold = apis.scaffold;
  var cirrolink = apis.cirrolink;
  var account = cirrolink.account;
  var products = cirrolink.products;
  var app = scaffold.app;
  var downloads = {};  // EAN -> {total, partial} while downloading
  var indexProblems = {};  // EAN -> why the indexer could not write the book's files
  var indexerWaits = '';   // why the indexer does not run at all (its copy of the library found no room)
  function indexerWaitsText() {
    return 'The books cannot be indexed now. ' + indexerWaits +
           ' Indexing starts with the next import or sync once there is room.';
  }
  var products_ = [];  // the Product objects shown, kept so their downloads stay alive
  var syncing = false;
  var signingOut = false;  // the sign-out's sync runs
  var signOutWaiting = false;  // sign-out was chosen while another sync ran
  var lastLink = '';
  var shownOrder = {};  // EAN -> place in the list as first shown: books do not move under the mouse

  // --- Account ---------------------------------------------------------------------------------

  function showAccount() {
    var signedIn = !!account.isSignedIn;
    $('account-state').textContent = signedIn
        ? 'Signed in as ' + ([account.firstName, account.lastName].join(' ').trim() || account.email) +
          ' (' + account.email + ')'
        : 'Not signed in.';
    $('sign-in').hidden = signedIn;
    $('sign-out').hidden = !signedIn;
    $('sync-now').hidden = !signedIn;
    document.body.setAttribute('data-signed-in', signedIn ? 'true' : 'false');
  }

  var creating = false;
  function signIn(event) {
    event.preventDefault();
    var info = {
      email: $('email').value.trim(), password: $('password').value,
      createTmAccount: creating, countryCode: 'US'
    };
    if (creating) {
      info.firstName = $('first-name').value.trim();
      info.lastName = $('last-name').value.trim();
    }
    if (!info.email || !info.password) {
      Lumo.status('Type your e-mail address and password.', true);
      return;
    }
    Lumo.status(creating ? 'Creating the account\u2026' : 'Signing in\u2026');
    $('sign-in-button').disabled = true;
    var rc = account.createAccount(function (result) {
      $('sign-in-button').disabled = false;
      if (!Lumo.report(creating ? 'Creating the account' : 'Signing in', result)) return;
      $('password').value = '';
      showAccount();
      showLibrary();
      Lumo.status('Signed in. Synchronising the library\u2026');
      synchronize(true);
    }, info);
    if (!Lumo.report('Signing in', rc)) $('sign-in-button').disabled = false;
  }

  function toggleCreate() {
    creating = !creating;
    $('new-account-fields').hidden = !creating;
    $('sign-in-button').textContent = creating ? 'Create the account' : 'Sign in';
    $('create-account').textContent = creating ? 'I have an account' : 'Create an account';
    $('sign-in').querySelector('h2').textContent = creating ? 'Create an account' : 'Sign in';
  }

  // This computer's copy goes only after what it has not sent reached the service; when that
  // fails, the reader is told what would be lost and chooses.
  function signOut() {
    var ui = scaffold.ui;
    var ask = function (question) { return !(ui && ui.confirm) || ui.confirm(question); };
    if (signingOut) return;
    if (syncing) {
      // The sync that runs may already carry the changes; the sign-out's own follows it.
      signOutWaiting = true;
      Lumo.status('Signing out once the sync has finished\u2026');
      return;
    }
    signingOut = true;
    // The open book's place is stored now, so that it goes with the sync.
    if (products.persistAllProductStates) products.persistAllProductStates();
    Lumo.status('Sending your changes before signing out\u2026');
    synchronize(false, function (result) {
      signingOut = false;
      var why = Lumo.failed(result) ? Lumo.words(result) : '';
      Lumo.status(why ? 'Your changes could not be sent: ' + why : 'Your changes are sent.', !!why);
      // The page shows how the sync ended before the question holds it.
      setTimeout(function () {
        if (!why) {
          if (!ask('Sign out? The program closes and this computer\'s copy of the library is removed.')) {
            Lumo.status('You are still signed in.');
            return;
          }
          Lumo.status('Signing out\u2026');
          account.signOut();
          return;
        }
        if (!ask('Your changes could not be sent: ' + why + ' If you sign out now, the notes, highlights, ' +
                 'bookmarks and places not yet sent from this computer are lost. Sign out anyway?')) {
          Lumo.status('You are still signed in. Your changes could not be sent: ' + why + ' ' + SYNC_KEPT.kept, true);
          return;
        }
        Lumo.status('Signing out\u2026');
        // The reader chose to lose them: the sign-out does not try to send them again.
        account.signOut(true);
      }, 50);
    });
  }

  // --- Sync ------------------------------------------------------------------------------------

  // A sync that could not reach the service leaves every local change to go with the next one.
  var SYNC_KEPT = {kept: 'Your changes are kept on this computer and go with the next sync.'};
  // Books come from the content server the service names, which may be another host.
  var DOWNLOAD_SERVER = {service: 'The server of the book\u2019s file'};

  // finished, when given, gets the sync's result in place of the usual words on the status line.
  function synchronize(thenDownload, finished) {
    if (syncing) return;
    syncing = true;
    if (!products_.length) showLibrary();
    var bar = $('sync-progress');
    bar.hidden = false;
    bar.removeAttribute('value');
    $('sync-now').disabled = true;
    var rc = cirrolink.synchronize(function (result, progress) {
      if (progress && progress.status !== scaffold.PROGRESS_STATUS.COMPLETED) {
        if (progress.total > 0) {
          bar.max = progress.total;
          bar.value = progress.partial;
        }
        Lumo.status('Synchronising\u2026' + (progress.total > 0 ? ' ' + progress.partial + ' of ' + progress.total : ''));
        return;
      }
      syncing = false;
      bar.hidden = true;
      $('sync-now').disabled = false;
      document.body.setAttribute('data-synced', String(Date.now()));
      if (signOutWaiting && !finished) {
        signOutWaiting = false;
        signOut();
        return;
      }
      if (finished) {
        finished(result);
        return;
      }
      if (!Lumo.report('Synchronising', result, SYNC_KEPT)) return;
      Lumo.status('The library is up to date.');
      showLibrary();
      if (thenDownload) downloadAll();
    });
    if (Lumo.failed(rc)) {
      syncing = false;
      bar.hidden = true;
      $('sync-now').disabled = false;
      if (finished) finished(rc);
      else Lumo.report('Synchronising', rc, SYNC_KEPT);
    }
  }

  // --- Library ---------------------------------------------------------------------------------

  function dateOf(p) {
    var d = p.dateLastRead;
    return d && d.getTime ? d.getTime() : 0;
  }

  // Marked by the library's check at start-up and after each sync; the row keeps its notes.
  function fileMissing(p) { return p.tm_fileMissing === true || p.tm_fileMissing === 1 || p.tm_fileMissing === '1'; }

  function stateText(p) {
    var parts = [];
    var sideloaded = p.tm_sideloaded === true || p.tm_sideloaded === 1;
    var d = downloads[p.ean];
    if (sideloaded && fileMissing(p)) parts.push('Imported \u00b7 the book\u2019s file is missing');
    else if (sideloaded) parts.push('Imported');
    else if (d) parts.push('Downloading' + (d.total > 0 ? ' ' + Math.floor(100 * d.partial / d.total) + '%' : '\u2026'));
    else if (p.isDownloaded) parts.push('Downloaded');
    else if (p.isDownloadable === false) parts.push('Not downloadable');
    else parts.push('Not downloaded');
    var I = products.INDEXED_STATE;
    if (p.indexedState !== I.INDEXED && indexProblems[p.ean]) parts.push('not indexed: ' + indexProblems[p.ean]);
    else if (p.indexedState === I.NOT_INDEXED && indexerWaits) parts.push('not indexed: ' + indexerWaits);
    else parts.push(p.indexedState === I.INDEXED ? 'searchable' : p.indexedState === I.BLOCKED ? 'cannot be indexed' : 'not indexed yet');
    if (p.status === products.STATUS.ARCHIVED) parts.push('archived');
    var last = dateOf(p);
    if (last > 0) parts.push('last read ' + new Date(last).toLocaleDateString());
    return parts.join(' \u00b7 ');
  }

  function which(p) {
    var file = String(p.AssetPath || '').replace(/^.*[\/\\]/, '');
    var sideloaded = p.tm_sideloaded === true || p.tm_sideloaded === 1;
    return sideloaded && file ? 'File: ' + file : 'Item ' + p.ean;
  }

  function bookItem(p, alike) {
    var title = Lumo.titleOf(p);
    var sideloaded = p.tm_sideloaded === true || p.tm_sideloaded === 1;
    var archived = p.status === products.STATUS.ARCHIVED;
    var li = Lumo.el('li', {'data-ean': p.ean});
    var cover = Lumo.el('img', {'class': 'cover', alt: '', src: 'thumb://' + p.ean + '/0'});
    cover.onerror = function () { cover.removeAttribute('src'); };
    li.appendChild(cover);
    var d = downloads[p.ean];
    var info = Lumo.el('div', {}, [
      Lumo.el('div', {'class': 'title', text: title}),
      Lumo.el('div', {'class': 'authors', text: Lumo.authorsOf(p)}),
      alike ? Lumo.el('div', {'class': 'which', text: which(p)}) : null,
      Lumo.el('div', {'class': 'state', text: stateText(p)})
    ]);
    if (d) {
      var bar = Lumo.el('progress', {max: String(d.total || 1), value: String(d.partial || 0),
                                     'aria-label': 'Download of ' + title});
      info.appendChild(bar);
    }
    var actions = Lumo.el('div', {'class': 'actions'});
    var missing = sideloaded && fileMissing(p);
    if ((sideloaded && !missing) || p.isDownloaded) {
      actions.appendChild(Lumo.button('Open', function () { openBook(p.ean); },
                                      {'aria-label': 'Open ' + title, 'data-action': 'open'}));
    } else if (!d && !archived && !sideloaded) {
      actions.appendChild(Lumo.button('Download', function () { download(p); },
                                      {'aria-label': 'Download ' + title, 'data-action': 'download'}));
    } else if (d) {
      actions.appendChild(Lumo.button('Cancel download', function () { cancelDownload(p); }));
    }
    if (archived) {
      actions.appendChild(Lumo.button('Unarchive', function () { archive(p, false); }));
    } else if (!sideloaded) {
      actions.appendChild(Lumo.button('Archive', function () { archive(p, true); },
                                      {'aria-label': 'Archive ' + title}));
    }
    actions.appendChild(Lumo.button(missing ? 'Remove from the library' : 'Delete', function () { remove(p, title); },
                                    {'aria-label': (missing ? 'Remove ' : 'Delete ') + title, 'data-action': 'delete'}));
    info.appendChild(actions);
    li.appendChild(info);
    return li;
  }

  function showLibrary() {
    var all = products.fetchAllProducts() || [];
    // Deleted books stay listed by the store until the service forgets them.
    all = all.filter(function (p) { return p.status !== products.STATUS.DELETED; });
    // The most recently read first, as the list was first shown; a book that comes later goes
    // before those, and reading a book does not move it while the program runs.
    all.sort(function (a, b) {
      var pa = shownOrder[a.ean], pb = shownOrder[b.ean];
      if (pa !== undefined && pb !== undefined) return pa - pb;
      if (pa !== undefined || pb !== undefined) return pa === undefined ? -1 : 1;
      return dateOf(b) - dateOf(a) || Lumo.titleOf(a).localeCompare(Lumo.titleOf(b));
    });
    all.forEach(function (p, i) { shownOrder[p.ean] = i; });
    products_ = all;
    var list = $('library');
    var focused = document.activeElement && document.activeElement.closest &&
                  document.activeElement.closest('#library li');
    var focusEan = focused ? focused.getAttribute('data-ean') : '';
    list.innerHTML = '';
    if (!all.length) {
      list.appendChild(Lumo.el('li', {'class': 'empty', text: !account.isSignedIn
          ? 'No books in the library yet. Sign in to see your books, or import one.'
          : syncing ? 'Your books are on their way from your account\u2026'
                    : 'No books in the library yet. Import a book, or synchronise.'}));
    }
    // Books that read alike (the same title by the same authors, such as one guide in two
    // languages) say what tells them apart: an imported book's file name, else its number.
    var alike = {};
    var look = function (p) { return Lumo.titleOf(p) + '\u0000' + Lumo.authorsOf(p); };
    all.forEach(function (p) { alike[look(p)] = (alike[look(p)] || 0) + 1; });
    all.forEach(function (p) { list.appendChild(bookItem(p, alike[look(p)] > 1)); });
    list.setAttribute('data-count', String(all.length));
    if (focusEan) {
      var again = list.querySelector('li[data-ean="' + focusEan + '"] button');
      if (again) again.focus();
    }
  }

  function byEan(ean) {
    for (var i = 0; i < products_.length; i++) if (products_[i].ean === ean) return products_[i];
    return Lumo.product(ean);
  }

  function download(p, done) {
    var title = Lumo.titleOf(p);
    downloads[p.ean] = {total: 0, partial: 0};
    showLibrary();
    var rc = p.download(function (result, progress) {
      if (progress && progress.status !== scaffold.PROGRESS_STATUS.COMPLETED) {
        downloads[p.ean] = {total: progress.total, partial: progress.partial};
        var li = $('library').querySelector('li[data-ean="' + p.ean + '"]');
        var bar = li && li.querySelector('progress');
        if (bar) {
          bar.max = progress.total || 1;
          bar.value = progress.partial;
        }
        var state = li && li.querySelector('.state');
        if (state) state.textContent = stateText(p);
        return;
      }
      delete downloads[p.ean];
      if (Lumo.report('Downloading \u201c' + title + '\u201d', result, DOWNLOAD_SERVER)) Lumo.status('\u201c' + title + '\u201d is downloaded.');
      showLibrary();
      if (done) done();
    });
    if (!Lumo.report('Downloading \u201c' + title + '\u201d', rc, DOWNLOAD_SERVER)) {
      delete downloads[p.ean];
      showLibrary();
      if (done) done();
    }
  }

  function cancelDownload(p) {
    p.cancelDownload(function (result) { Lumo.report('Cancelling the download', result); });
  }

  // After sign-in the store's books come down one after another.
  function downloadAll() {
    var waiting = products_.filter(function (p) {
      var sideloaded = p.tm_sideloaded === true || p.tm_sideloaded === 1;
      return !sideloaded && !p.isDownloaded && p.isDownloadable !== false && !downloads[p.ean] &&
             p.status !== products.STATUS.ARCHIVED;
    });
    (function next() {
      var p = waiting.shift();
      if (p) download(p, next);
    })();
  }

  function archive(p, on) {
    var rc = on ? products.archiveProducts([p.ean]) : products.unArchiveProducts([p.ean]);
    if (Lumo.report(on ? 'Archiving' : 'Unarchiving', rc)) Lumo.status(on ? 'Archived.' : 'Unarchived.');
    showLibrary();
  }

  function remove(p, title) {
    var ui = scaffold.ui;
    if (ui && ui.confirm && !ui.confirm('Delete \u201c' + title + '\u201d from this library?')) return;
    var rc = products.deleteProduct(p.ean);
    if (Lumo.report('Deleting \u201c' + title + '\u201d', rc)) Lumo.status('\u201c' + title + '\u201d is deleted.');
    showLibrary();
  }

  function openBook(ean, where) {
    $('search-section').hidden = true;
    Reading.open(ean, where, function () { showLibrary(); });
  }

  // --- Import ----------------------------------------------------------------------------------

  function importFiles(paths) {
    paths = (paths || []).filter(function (p) { return !!p; });
    if (!paths.length) return;
    var list = $('import-results');
    list.innerHTML = '';
    Lumo.status('Importing ' + paths.length + ' file(s)\u2026');
    var index = 0;
    var rc = products.importFiles(function (result, progress, ean) {
      var path = paths[index++] || '';
      var name = path.replace(/^.*\//, '');
      var ok = !Lumo.failed(result);
      // A file refused as no book carries its own reason, which says more than the code's words;
      // a refusal names the whole path, so that a path that arrived changed shows it.
      var why = ok ? '' : result.legacyErrorCode === 1018 && result.text ? result.text + ' [' + result.code + ']'
                                                                           : Lumo.words(result);
      list.appendChild(Lumo.el('li', {'class': ok ? '' : 'error', 'data-ean': ean || '',
                                      text: ok ? name + ': imported.' : path + ': not imported. ' + why}));
      if (progress && progress.status === scaffold.PROGRESS_STATUS.COMPLETED) {
        // The indexer's word may come before the import's last one: it is not lost.
        Lumo.status('Import finished.' + (indexerWaits ? ' ' + indexerWaitsText() : ''), !!indexerWaits);
        showLibrary();
      }
    }, paths);
    Lumo.report('Importing', rc);
  }

  function chooseFiles() {
    var fs = scaffold.fileSystem;
    var picked = fs.browseFiles(scaffold.BROWSE_FILE_DIALOG_TYPE.OPEN_MULTIPLE, 'Import books', '',
                                'Books (EPUB, PDF)|*.epub;*.pdf|', '', '');
    if (picked && picked.length) importFiles(picked);
  }

  // --- Library search --------------------------------------------------------------------------

  function search(event) {
    event.preventDefault();
    var text = $('search-terms').value.trim();
    if (!text) return;
    // The index holds a word's letters and digits as one unit and each mark as one of its own
    // ("mkfs.ext4" is mkfs . ext4), so the terms are split the same way. A lone compound is sought
    // as its units in a row; beside other words its marks would match everywhere, so they go.
    var phrase = $('search-phrase').checked;
    var tokens = text.split(/\s+/).map(function (token) {
      return token.match(/[\p{L}\p{N}]+|[^\p{L}\p{N}\s]/gu) || [token];
    });
    var terms = [];
    if (tokens.length === 1 && tokens[0].length > 1) phrase = true;
    tokens.forEach(function (units) {
      var words = phrase ? units : units.filter(function (u) { return /[\p{L}\p{N}]/u.test(u); });
      terms = terms.concat(words.length ? words : units);
    });
    var eans = (products.fetchAllProducts() || []).map(function (p) { return p.ean; });
    var section = $('search-section');
    section.hidden = false;
    $('search-results').innerHTML = '';
    $('search-summary').textContent = 'Searching\u2026';
    Lumo.status('');
    // The results stand below the library, out of sight once it holds a few books; they come
    // into view now and again when they arrive and the page has grown.
    section.scrollIntoView({block: 'start'});
    var context = scaffold.search.searchProducts(function (result, ctx, map) {
      if (!Lumo.report('Searching', result)) {
        $('search-summary').textContent = Lumo.words(result);
        return;
      }
      var order = scaffold.SEARCH_RESULTS_SORT_ORDER.BY_PAGE;
      var shown = 0, total = 0;
      Object.keys(map || {}).forEach(function (ean) {
        var set = map[ean];
        total += (set && set.count) || 0;
        var hits = set && set.getDetails(order, 0, Math.min(set.count, 50));
        var title = Lumo.titleOf(byEan(ean) || {ean: ean});
        (hits || []).forEach(function (hit) {
          shown++;
          var where = {page: hit.pageIndex, location: hit.location, hit: hit};
          var label = title + ', page ' + (hit.pageName || hit.pageIndex + 1) +
                      (hit.chapterName ? ' (' + hit.chapterName + ')' : '');
          var li = Lumo.el('li', {'data-ean': ean, 'data-page-index': String(hit.pageIndex)}, [
            Lumo.button(label, function () { openBook(ean, where); }, {'class': 'link-button'}),
            Lumo.el('div', {'class': 'excerpt', text: hit.snippet || ''})
          ]);
          $('search-results').appendChild(li);
        });
      });
      // Each book lists its first 50 places; the summary says how many there are.
      $('search-summary').textContent = !shown
          ? 'Nothing found for \u201c' + text + '\u201d. Only books that have been indexed are searched.'
          : shown < total ? 'The first ' + shown + ' of ' + total + ' places found for \u201c' + text + '\u201d are shown.'
          : total + ' place(s) found for \u201c' + text + '\u201d.';
      section.scrollIntoView({block: 'start'});
    }, terms, eans, phrase);
    if (!context) $('search-summary').textContent = 'The search could not start.';
  }

  // --- tmbook: links ---------------------------------------------------------------------------

  function parameters(query) {
    var out = {};
    (query || '').split('&').forEach(function (pair) {
      if (!pair) return;
      var at = pair.indexOf('=');
      var name = decodeURIComponent(at < 0 ? pair : pair.slice(0, at));
      // A path is a path, not a form's text: its '+' is a '+'.
      var raw = at < 0 ? '' : pair.slice(at + 1);
      var value = decodeURIComponent(name === 'file' ? raw : raw.replace(/\+/g, ' '));
      (out[name] = out[name] || []).push(value);
    });
    return out;
  }

  function followLink(prefix, body) {
    if (String(prefix).toLowerCase() !== 'tmbook') return;
    var link = prefix + ':' + body;
    // A link holds no control characters, neither as they are nor escaped (%07 and the like).
    var control = /[\u0000-\u001f\u007f]/;
    var refuse = function () {
      Lumo.log('page: link refused: it holds control characters');
      Lumo.status('A link was refused: it holds characters a link may not hold.', true);
    };
    if (control.test(link)) {
      refuse();
      return;
    }
    Lumo.log('page: link ' + (link.length > 2000 ? link.slice(0, 2000) + '\u2026 (' + link.length + ' characters)' : link));
    body = String(body || '').replace(/^\/\//, '');
    var q = body.indexOf('?');
    var action = (q < 0 ? body : body.slice(0, q)).replace(/\/$/, '').toLowerCase();
    var args;
    try {
      args = parameters(q < 0 ? '' : body.slice(q + 1));
    } catch (e) {
      Lumo.status('The link ' + link + ' is not valid.', true);
      return;
    }
    var unescaped = action.replace(/%[0-9a-f]{2}/gi, function (e) { return String.fromCharCode(parseInt(e.slice(1), 16)); });
    var escaped = control.test(unescaped) || Object.keys(args).some(function (name) {
      return control.test(name) || args[name].some(function (value) { return control.test(value); });
    });
    if (escaped) {
      refuse();
      return;
    }
    var first = function (name) { return (args[name] || [''])[0]; };
    if (action === 'import' || action === 'print') {
      // A printed document arrives as a PDF to keep in the library.
      importFiles(args.file || []);
    } else if (action === 'open' || action === 'book') {
      var ean = first('ean');
      var page = parseInt(first('page'), 10);
      if (!ean) Lumo.status('The link ' + link + ' names no book.', true);
      else openBook(ean, page > 0 ? {page: page - 1} : null);
    } else if (action === 'search') {
      $('search-terms').value = first('q') || first('terms');
      $('search-form').requestSubmit();
    } else if (action === 'refused') {
      // Another start was handed a link longer than it could pass on.
      Lumo.status('A link of ' + first('length') + ' characters was refused: a link may be at most 1 MiB long.', true);
    } else if (action === 'sync') {
      if (account.isSignedIn) synchronize(false);
      else Lumo.status('Sign in to synchronise.', true);
    } else {
      Lumo.status('The link ' + link + ' asks for something this program does not do.', true);
    }
  }

  function onLink(prefix, body) {
    var text = prefix + ':' + body;
    if (text === lastLink) return;
    lastLink = text;
    followLink(prefix, body);
  }

  // --- Start -----------------------------------------------------------------------------------

  document.title = $('app-title').textContent;
  $('sign-in').addEventListener('submit', signIn);
  $('create-account').onclick = toggleCreate;
  $('sign-out').onclick = signOut;
  $('sync-now').onclick = function () { synchronize(false); };
  $('import').onclick = chooseFiles;
  $('search-form').addEventListener('submit', search);
  $('search-close').onclick = function () { $('search-section').hidden = true; };
  // Dropped files arrive as the program's event; the page only keeps WebKit from opening them.
  document.addEventListener('dragover', function (e) { e.preventDefault(); });
  document.addEventListener('drop', function (e) { e.preventDefault(); });
  app.registerEventListener(scaffold.EVENTS.DRAG_FILES, function (paths) { importFiles(paths); });
  // Each book's index state and first page picture change as the indexer goes; the end of its
  // run names no book. The pictures are reported on their own: a cover asked for before its
  // picture was made is asked for again when the list is drawn anew.
  var indexerMoved = function () {
    if (!Reading.isOpen()) showLibrary();
  };
  // 11: a file of the book could not be written, with the reason; its index written clears it.
  // 12: the indexer cannot start, with the reason; no reason: it starts again.
  app.registerEventListener(scaffold.EVENTS.INDEXER_STATUS, function (code, ean, text) {
    if (code === 11 && ean && text) {
      indexProblems[ean] = text;
      Lumo.status(text, true);
    } else if (code === 12) {
      indexerWaits = text || '';
      if (indexerWaits) Lumo.status(indexerWaitsText(), true);
    } else if (code === 4 && ean) {
      delete indexProblems[ean];
    }
    indexerMoved();
  });
  app.registerEventListener(scaffold.EVENTS.THUMBNAIL_STATUS, indexerMoved);
  cirrolink.registerEventListener(cirrolink.EVENTS.SYNCHRONIZE_COMPLETE, function (delta) {
    var eans = [];
    Object.keys(delta || {}).forEach(function (name) {
      var changed = delta[name];
      if (changed && changed.length) eans = eans.concat(Array.prototype.slice.call(changed));
    });
    Reading.changed(eans);
    if (!Reading.isOpen()) showLibrary();
  });

  showAccount();
  showLibrary();
  Lumo.status(account.isSignedIn ? 'Ready.' : 'Ready. Sign in to see your books.');
  var startLink = app.getStartupProtocolData && app.getStartupProtocolData();
  if (startLink) onLink(startLink.prefix, startLink.body);
  app.registerEventListener(scaffold.EVENTS.PROTOCOL, onLink);
  if (account.isSignedIn) synchronize(false);
  document.body.setAttribute('data-ready', 'true');
})();
